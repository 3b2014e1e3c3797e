// The cached run folder's life, for a launcher packed with the cache: where
// it lies ({cache spec}\<id>), the first start that unpacks it into a fresh
// sibling and renames it into place, the proof of every later start and the
// repair of a folder that fails it, the hold of each run that uses it, and
// the removal of the folders of other builds that no run holds. Nothing is
// removed at a run's end. The proof itself is cache_proof.cpp's.
#pragma once

#include "launcher/run_state.h"
#include "payload/payload_format.h"

// Both roles, in place of the fresh folder's target directory. The parent
// gets the sibling it would unpack into ({cache spec}\<id>.<token>, a new
// token); the child the folder its parent chose: the cached folder, or the
// sibling whose token the parent published in MERVAX_ONEFILE_RANDOM. A spec
// that does not expand ends the process as a target spec does.
void compute_cached_directory(bool child_role, wchar_t *target_directory);

// The parent's steps from the proof to the folder it runs from, for the run
// whose target directory compute_cached_directory gave and its opened,
// checked index: the cached folder held and proven, or else unpacked anew
// into the sibling (held, protected, marked and armed for the clean-up
// while it is written) and swapped in; then the sweep of other builds'
// folders. When the cached folder cannot be replaced because other runs
// hold it, the run uses its sibling, which its clean-up removes at the end.
// A folder that can be neither proven nor made ends the process with one
// line and exit code 2.
void prepare_cached_run_folder(run_state *run, payload_index *index);

// The child, before it loads anything from target_directory: the checks of
// a run folder (a plain folder, its owner and rights, a marker of this
// application and user) and this build's completion record; a folder that
// fails them ends the process with FAILURE_TARGET_NOT_FROM_RUN.
void require_cached_folder_of_parent(const wchar_t *target_directory, const payload_index *index);
