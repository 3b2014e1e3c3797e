// Starting the child instance with the rebuilt command line and waiting for it.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "launcher/run_state.h"

// The rebuilt command line: at most 32767 characters and the terminating NUL,
// the most CreateProcessW takes.
#define CHILD_COMMAND_LINE_UNITS 32768
// GetModuleFileNameW's path with its NUL takes at most
// PAYLOAD_FULL_PATH_MAX_UNITS, the path buffers' size throughout the
// launcher; a longer one is cut by the system and ends the run.

extern wchar_t child_command_line[CHILD_COMMAND_LINE_UNITS];

// Starts the image at `image` (the child host or the program, in the run
// folder) as the child, with the parent's arguments (argument 0 replaced by
// argument0, or by the launcher's own module path when that is NULL),
// handles and environment,
// suspended, binds it to the job that ends it with the parent (or, where no
// job can hold it, gives it a copy of the folder's hold), hands its handle
// to the clean-up and only then lets it run; waits for it and returns its
// exit code (1 when it cannot be read). A run that a console event
// interrupted before the child ran starts none, or ends the suspended one,
// and returns TERMINATED_CHILD_STATUS. A child that cannot be started,
// handed over or given its copy of the hold fails the launch, and one that
// was started is ended before it ran.
uint32_t launch_child(run_state *run, const wchar_t *image, const wchar_t *argument0);

// A started child: its process and thread handles (the thread's closed,
// null) and its job, the waiter's to close.
struct running_child {
    PROCESS_INFORMATION process;
    HANDLE job;
};

// launch_child's two halves, for a parent that has work to do while the
// child starts: start_child does everything up to and including letting it
// run and fills *child; false, with no child left, when a console event
// interrupted the run first. wait_for_child waits for it, publishes and
// returns its exit code and closes its handles.
bool start_child(run_state *run, const wchar_t *image, const wchar_t *argument0, running_child *child);
uint32_t wait_for_child(run_state *run, running_child *child);
// A started child that is not to run after all (its folder failed the
// proof): ended at once, waited for, taken from the clean-up and its
// handles closed. Its exit code is not the run's.
void end_unneeded_child(run_state *run, running_child *child);
// A command line that does not fit in child_command_line fails the launch as
// the system fails one too long (ERROR_FILENAME_EXCED_RANGE).
void build_child_command_line(wchar_t **arguments, int count);
