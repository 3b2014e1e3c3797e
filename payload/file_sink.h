// The walk's sink on Windows: the directories above each file, then the file
// itself, created and written with the system's calls. Used by the run
// sequence in the parent role.
#pragma once

#include <windows.h>

#include "payload/extraction.h"

extern const payload_sink file_sink;

// Files below `directory`, a folder that the caller holds open with `hold`,
// are made from here on relative to the hold, by their names alone, and the
// directories between are held by the sink while files go into them; paths
// elsewhere are made by their full paths as before. Until
// release_file_sink_folder, which the caller makes before it closes the hold
// and before the folder is renamed or removed: it closes what the sink holds
// below the folder (a held directory cannot be deleted) and forgets the
// folder. A null or invalid hold hands over nothing.
void hold_file_sink_folder(const wchar_t *directory, HANDLE hold);
void release_file_sink_folder(void);
