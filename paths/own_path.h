// The launcher's own executable path in plain and resolved form, and the
// canonicalisation that brings another process's image path into the same
// form. Used by the role decision and the run sequence.
#pragma once

#include <stdint.h>

#define OWN_PATH_UNITS 4097

const wchar_t *own_executable_path(bool resolve);
void canonicalise_path(wchar_t *buffer, uint64_t capacity, bool resolve);
void shorten_directory_part(wchar_t *buffer, uint64_t capacity);
