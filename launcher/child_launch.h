// Starting the child instance with the rebuilt command line and waiting for it.
#pragma once

#include <stdint.h>

#include "launcher/run_state.h"

// The rebuilt command line: at most 32767 characters and the terminating NUL,
// the most CreateProcessW takes.
#define CHILD_COMMAND_LINE_UNITS 32768
// GetModuleFileNameW's path with its NUL, the path buffers' size throughout
// the launcher; a longer one is cut by the system and ends the run.
#define LAUNCHER_MODULE_PATH_UNITS 4096

extern wchar_t child_command_line[CHILD_COMMAND_LINE_UNITS];

// Starts the child with the parent's arguments, handles and environment and
// waits for it; returns its exit code (1 when it cannot be read). The child's
// handle is the run record's for the clean-up while it runs. A run that a
// console event interrupted before the start starts no child and returns
// TERMINATED_CHILD_STATUS.
uint32_t launch_child(run_state *run);
void build_child_command_line(wchar_t **arguments, int count);
