// Expansion of path specs with {KEY} placeholders into a caller's buffer.
// Used by the run sequence (target directory) and directory creation ({HOME}).
#pragma once

#include <stdint.h>

// True when the whole spec was expanded into result (capacity in units).
bool expand_path_spec(wchar_t *result, const wchar_t *spec, uint64_t capacity);
