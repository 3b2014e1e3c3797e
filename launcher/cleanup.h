// Interruption and clean-up: the console handler, ending the child and
// removing the target directory.
#pragma once

#include <windows.h>

#include "diagnostics/failure_table.h"
#include "launcher/run_state.h"

// The console handler for the run in shared_run.
BOOL WINAPI console_control_handler(DWORD event);
// Ends the run's child if it still has one, then removes the target directory
// when the clean-up is enabled. Safe on both threads at once.
void cleanup_run(run_state *run);
// Removes a file, a link or a directory tree; true when the path no longer
// needs removing. When it returns false and worth_retrying is not null,
// *worth_retrying tells whether some part failed for a reason that can pass
// (see removal_can_pass in cleanup.cpp).
bool remove_tree(const wchar_t *path, bool *worth_retrying);
