// The parent's run folder from before it exists to the end of the walk: the
// sweep of the folders that earlier runs left behind beside it, then the
// fresh folder itself, armed for the clean-up, held and marked as a live
// run's and given to the failure forms before anything is written into it,
// then the payload written into it.
#pragma once

#include "launcher/run_state.h"
#include "payload/payload_format.h"

// A step of the caller's between the folder's making and the walk (the
// child host written and started), with the folder armed and marked, while
// the walk's decoding thread (for a payload large enough) decodes ahead.
typedef void (*folder_ready_step)(run_state *run, void *context);

// The parent's steps from the sweep to the end of the walk, for the run's
// target directory and its opened index; before_walk, when not null, runs
// (with context) once the folder is made, before the walk. While the folder
// is made and written the record's folder_busy is set, and the main thread
// makes no folder once a console event has begun the clean-up
// (run_state.h); an event during the walk stops it between two pieces.
void unpack_into_run_folder(run_state *run, payload_index *index, folder_ready_step before_walk = NULL,
                            void *context = NULL);

// Removes, within the sweep's bounds (stale_runs.h), the folders beside the
// run's target directory that have its name's shape and that runs of this
// application and user left behind. Silent: a target spec whose varying keys
// are not all in its last component, or an identity that cannot be read,
// means no sweep.
void sweep_left_behind_runs(const wchar_t *target_directory);

// Makes the run's target directory fresh and held from its creation on (a
// name already taken ends the run with its refusal), arms the clean-up for
// it, writes its marker and installs the failure clean-up that removes it.
// Called by the main thread with the record's folder_busy set and
// interrupted not.
void make_run_folder(run_state *run);

// Gives the run to the failure forms: a failure from here on closes the
// entry it interrupted and runs the run's clean-up (make_run_folder does
// this for the folder it makes; a run that writes its host into a folder
// that stays does it before the write).
void arm_failure_cleanup(run_state *run);
