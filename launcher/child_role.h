// The role decision: whether this instance is the child that a parent
// instance started, which runs from the parent's folder, or a fresh parent.
// Called once by the run sequence, before anything else reads the run
// variables.
#pragma once

#include <windows.h>

// The process id that text spells: decimal digits only, at least one, no
// sign, blank, leading zero or other text, and a value that fits 32 bits.
// False for anything else.
bool parse_process_id(const wchar_t *text, DWORD *id);

// True only when MERVAX_ONEFILE_PARENT names the process that created this
// one (as the system records it), which is not this process, was created no
// later than it and runs this very executable file. The variable is the
// environment's, which whoever starts the launcher controls; every failure
// on the way means the parent role.
bool detect_child_role(void);
