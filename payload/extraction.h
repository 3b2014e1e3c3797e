// The payload walk: every entry's path, directories and content, decoded from
// the content stream. Used by the run sequence in both roles.
#pragma once

#include <stdint.h>

#define ENTRY_PATH_UNITS 4096
#define DECODE_BUFFER_BYTES 131072
#define WRITE_PIECE_BYTES 32768

extern wchar_t entry_path[ENTRY_PATH_UNITS];

// Child role: returns true with the application's exit code in exit_code.
// Parent role (and an empty index): returns false once every entry is written.
bool extract_payload(bool child_role, int32_t *exit_code);
