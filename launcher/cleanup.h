// Interruption and clean-up: the console handler, ending the child and
// removing the target directory.
#pragma once

#include <windows.h>

// A child ended by the clean-up reports the status of a console
// interruption, so an interrupted run never reads as a success.
#define TERMINATED_CHILD_STATUS 0xC000013Au

BOOL WINAPI console_control_handler(DWORD event);
void cleanup_run(void);
bool remove_tree(const wchar_t *path);
