// An entry's full path inside a target directory: the walk's, and that of
// everything that finds a run folder's files by its index.
#pragma once

#include <stddef.h>

#include "payload/payload_format.h"

// Forms target_directory, a backslash and the entry's name in path (capacity
// in units). A target directory that leaves no room for the backslash ends
// the process abnormally; a whole path that does not fit ends it with the
// open failure for a name that is too long, the whole path quoted: the
// payload is as packed, the folder it goes into is too deep for it.
void form_entry_path(const wchar_t *target_directory, const payload_entry *entry, wchar_t *path, size_t capacity);
