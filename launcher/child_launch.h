// Starting the child instance with the rebuilt command line and waiting for it.
#pragma once

#include <stdint.h>
#include <windows.h>

#define CHILD_COMMAND_LINE_UNITS 32768
#define LAUNCHER_MODULE_PATH_UNITS 4096

extern wchar_t child_command_line[CHILD_COMMAND_LINE_UNITS];

// A handle of the running child for the clean-up, or null. The main thread
// waits on a handle of its own; whichever clean-up takes this one out (by an
// interlocked exchange) is the only one to use and close it.
extern HANDLE volatile child_process;

uint32_t launch_child(void);
void build_child_command_line(wchar_t **arguments, int count);
