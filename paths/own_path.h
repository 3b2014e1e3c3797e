// The launcher's own executable path in plain and resolved form, and the
// canonicalisation that brings another process's image path into the same
// form. Used by the role decision and the run sequence.
#pragma once

#include <stdint.h>

#include "payload/format.h"

// The own-path caches: a path of up to 4096 units and its terminator, one
// unit more than the launcher's path buffers of PAYLOAD_FULL_PATH_MAX_UNITS
// take (they count the terminator). The cached forms are only compared, copied into buffers of
// this same size and cut at their last backslash, never appended to, so the
// extra unit never reaches a buffer that could not hold it.
#define OWN_PATH_UNITS (PAYLOAD_FULL_PATH_MAX_UNITS + 1)

const wchar_t *own_executable_path(bool resolve);
void canonicalise_path(wchar_t *buffer, uint64_t capacity, bool resolve);
void shorten_directory_part(wchar_t *buffer, uint64_t capacity);
