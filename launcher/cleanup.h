// Interruption and clean-up: the console handler, ending the child and
// removing the run's folder.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "diagnostics/failure_table.h"
#include "launcher/read_only_removal.h"
#include "launcher/run_state.h"

// The console handler for the run in shared_run. For the run's events
// (Ctrl+C, Ctrl+Break, close, log-off, shut-down) it never returns: the
// first one gives the child its grace time, removes the folder and ends the
// process with the child's exit code, or TERMINATED_CHILD_STATUS when the
// child was ended or never ran; a later one waits for that end.
BOOL WINAPI console_control_handler(DWORD event);
// The handler's work for one event, without the end of the process: marks
// the run interrupted, waits for the main thread to stop writing or
// removing the folder, runs the clean-up, and returns the code the run ends
// with: the child's own when it ended in its grace time (or before), else
// TERMINATED_CHILD_STATUS.
uint32_t interrupt_run(run_state *run);
// Called by the main thread at the run's end, after its own clean-up (with
// the record's cleanup_busy set around it): once a console event has begun,
// the handler ends the run and the process, and this never returns.
void leave_interrupted_run_to_handler(run_state *run);
// Ends the run's child if it still has one (publishing the code it ended
// with), then removes the run's own host in a kept folder if one is
// recorded, then the run's folder when the clean-up is armed. Safe on both
// threads at once.
void cleanup_run(run_state *run);
// Removes the host recorded in the run's record (run_state.h), once its
// child has ended, and takes it out of the record: of two callers one
// removes it, and a second call removes nothing. A host that stays in use
// past the removal's retries, or whose folder is gone, is left.
void remove_run_host(run_state *run);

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

// The run's listed remover (run_claim.h's listed_remover, context the
// run_state): the files that its walk wrote into root, by the payload's
// list in the order they were written, then the run's host and the
// directories the list made, each through a checked handle.
void remove_written_entries(const removal_root *root, void *context);

// The errors of a removal after which a later attempt can succeed.
bool removal_can_pass(DWORD error);
