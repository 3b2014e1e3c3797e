// Expansion of path specs with {KEY} placeholders into a caller's buffer.
// Used by the run sequence (target directory and the sweep's name pattern)
// and directory creation ({HOME}).
#pragma once

#include <stdint.h>

// True when the whole spec was expanded into result (capacity in units).
bool expand_path_spec(wchar_t *result, const wchar_t *spec, uint64_t capacity);
// The spec with every key expanded but the varying ones ({PID}, {TIME_US},
// {TIME}, {RANDOM}), which are written as their names in braces, upper
// case: the shape that the folders of every run of this spec share. It
// neither reads nor stores a run variable. False when the spec does not
// expand, or when another key's value holds a brace, which could not be told
// from a key then.
bool expand_path_spec_pattern(wchar_t *result, const wchar_t *spec, uint64_t capacity);
