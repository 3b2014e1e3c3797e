// The cached run folder's life, for a launcher packed with the cache: where
// it lies ({cache spec}\<id>), the first start that unpacks it into a fresh
// sibling and renames it into place, the proof of every later start and the
// repair of a folder that fails it, the hold of each run that uses it, and
// the removal of the folders of other builds that no run holds. Nothing is
// removed at a run's end. The proof itself is cache_proof.cpp's.
#pragma once

#include "launcher/run_state.h"
#include "payload/payload_format.h"

// In place of the fresh folder's target directory: the sibling that the
// parent would unpack into ({cache spec}\<id>.<token>, a new token). A spec
// that does not expand ends the process as a target spec does.
void compute_cached_directory(wchar_t *target_directory);

// The parent's steps from the proof to the folder it runs from, for the run
// whose target directory compute_cached_directory gave and its opened,
// checked index: the cached folder held and proven, or else unpacked anew
// into the sibling (held, protected, marked and armed for the clean-up
// while it is written) and swapped in; then the sweep of other builds'
// folders. The folder the run uses goes into run_folder (capacity units):
// the cached folder, or, when that cannot be replaced because other runs
// hold it, the run's sibling, which its clean-up removes at the end. A
// folder that can be neither proven nor made ends the process with one
// line and exit code 2.
// Steps of the caller's around the proof of the cached folder, once it is
// held: `held` right before the proof (the run's host written into the
// folder and started, to wait for its go meanwhile), `refused` when the
// proof failed, before the repair (the host ended and removed: the run goes
// on from a folder made anew, or from its sibling). Either may be null.
struct cached_proof_steps {
    void (*held)(run_state *run, const wchar_t *folder, void *context);
    void (*refused)(run_state *run, const wchar_t *folder, void *context);
    void *context;
};

void prepare_cached_run_folder(run_state *run, payload_index *index, wchar_t *run_folder, size_t capacity,
                               const cached_proof_steps *steps = NULL);

// The name of this run's own child host in the shared folder
// (".mervax-host.<token>.exe"); the run's clean-up removes it once the
// child has ended (remove_run_host).
const wchar_t *cached_host_name(void);
