// Interruption and clean-up: the console handler, ending the child and
// removing the run's folder.
#pragma once

#include <windows.h>

#include "diagnostics/failure_table.h"
#include "launcher/read_only_removal.h"
#include "launcher/run_state.h"

// The console handler for the run in shared_run.
BOOL WINAPI console_control_handler(DWORD event);
// Ends the run's child if it still has one, then removes the run's folder
// when the clean-up is armed. Safe on both threads at once.
void cleanup_run(run_state *run);

// Removes a file, a link or a directory tree at path, which is root's path
// or lies below it; true when the path no longer needs removing. Every entry
// is deleted through a handle opened without following a reparse point and
// whose final path is where its name puts it below root, and a folder is
// walked only through such a handle (read_only_removal.h): an entry that
// lies elsewhere, a link that the system follows as Wine does, stays as it
// is, and so does every folder above it. A read-only file below root has its
// attribute cleared and is tried once more; nothing outside root is
// changed, and no link is followed. A path too long for the removal's
// buffers is left in place and counts as failed, never as a reason to end
// the process. When it returns false and worth_retrying is not null,
// *worth_retrying tells whether some part failed for a reason that can pass
// (removal_can_pass).
bool remove_below_root(const removal_root *root, const wchar_t *path, bool *worth_retrying);
// remove_below_root for a root named by its path (a root that is gone
// leaves nothing below it to remove).
bool remove_tree_inside(const wchar_t *root, const wchar_t *path, bool *worth_retrying);
// remove_tree_inside with path as its own root.
bool remove_tree(const wchar_t *path, bool *worth_retrying);

// The errors of a removal after which a later attempt can succeed.
bool removal_can_pass(DWORD error);
