// The proof of a cached run folder, made before anything is loaded from it:
// its owner and rights as for any run folder, its marker and completion
// record, and a walk of the whole tree against the payload's index in which
// every file is the size of its entry and digests to the entry's digest
// (payload/entry_digests.h). Which folder to prove, and what to do when the
// proof fails, is cache_folder.cpp's.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "launcher/run_claim.h"
#include "launcher/run_folder_security.h"
#include "payload/payload_format.h"

// What a cached folder of this launcher build must hold.
struct cache_build {
    uint64_t id;                   // payload/entry_digests.h's cache_id
    const unsigned char *digests;  // one per entry, in index order
    uint32_t entries;
    payload_index index;           // opened, at its first record
    run_identity identity;         // the marker's tie and the owners
    run_folder_grants grants;      // who may change the folder
};

// A cached folder's own files beside the application's: the marker, the
// completion record and the runs' child hosts (".mervax-host.<token>.exe").
bool is_cached_folder_own_file(const wchar_t *name);

// Whether `folder`, open as `hold` (READ_CONTROL and listing access), is
// this build's cached folder: owned as identity says with rights within
// grants (run_folder_security.h's folder_protected_as_granted); this build's completion record and a marker of identity directly
// in it; no link anywhere; no file or folder beyond the index's entries and
// the folders above them; and every entry a plain file of its size whose
// content digests to its digest. Reads only; false at the first mismatch or
// at anything it cannot read.
bool prove_cached_folder(const wchar_t *folder, HANDLE hold, const cache_build *build);

// The completion record's check alone.
bool cache_record_matches_build(const wchar_t *folder, const cache_build *build);

// The child host's check of the cached folder its parent proved and holds:
// a plain folder with its owner and rights, a marker of this application
// and user (made by whichever start unpacked it) and a completion record
// (the host does not know the build's identifier; its parent checked it).
// A folder that fails it ends the process with FAILURE_TARGET_NOT_FROM_RUN.
void require_cached_folder_for_host(const wchar_t *folder);
// The same check without the end: whether the folder passes it.
bool cached_folder_proven_for_host(const wchar_t *folder);

// Writes the completion record into folder, new and hidden; true when it is
// whole on disk.
bool write_cache_record(const wchar_t *folder, const cache_build *build);
