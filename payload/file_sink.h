// The walk's sink on Windows: the directories above each file, then the file
// itself, created and written with the system's calls. Used by the run
// sequence in the parent role.
#pragma once

#include "payload/extraction.h"

extern const payload_sink file_sink;
