// Who may change a run folder, and the child's proof that the folder it is
// about to load from is the one its parent made: the parent creates its
// target directory with a descriptor that lets only the launcher's own token
// (and the system) add, change, rename or delete anything in it, and the
// child, before it loads anything, checks that the folder still says so and
// holds its parent's marker. The folders above the target directory keep the
// system's default security.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "launcher/run_claim.h"

// The token's answer: the SIDs the run folder's descriptor names. An
// elevated token's writers are BUILTIN\Administrators and SYSTEM, and its
// user may read and execute only; that keeps out the same user's unelevated
// processes, in whose filtered token Administrators only denies. A token that
// is not elevated writes as its user, beside SYSTEM.
struct run_folder_grants {
    unsigned char writers[2][SECURITY_MAX_SID_SIZE];
    unsigned char reader[SECURITY_MAX_SID_SIZE]; // set when has_reader
    bool has_reader;
    bool elevated; // the token's; an elevated token has the user as reader
};

// Room for three access-allowed entries with SIDs of any size.
#define RUN_FOLDER_ACL_BYTES (sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE))

// The descriptor for CreateDirectoryW, all in one record: attributes points
// at descriptor, descriptor at acl. Its DACL is protected from the rights of
// the folder it is made in, and every entry is inherited by files and
// folders alike; the owner is left to the token's default.
struct run_folder_security {
    run_folder_grants grants;
    SECURITY_DESCRIPTOR descriptor;
    alignas(DWORD) unsigned char acl[RUN_FOLDER_ACL_BYTES];
    SECURITY_ATTRIBUTES attributes;
};

// Reads this process's token (its elevation and user through the system-call
// table). False when the token cannot be read; *error then holds the
// system's reason.
bool read_run_folder_grants(run_folder_grants *grants, uint32_t *error);

// Fills security's descriptor for the grants already in security->grants
// (read_run_folder_grants: one read of the token serves both). False, with
// the system's reason in *error, when it cannot; the run then makes no
// folder.
bool build_run_folder_security(run_folder_security *security, uint32_t *error);

// Whether dacl (may be NULL: no DACL, everyone's) grants nothing beyond what
// grants gives, the folder's owner counted as a writer (it can rewrite the
// DACL anyway). Entries that only deny are let be; an allowing entry of any
// other SID, one of a kind the launcher never writes, and the rights to add,
// change, rename or delete for the reader, all refuse the folder. Entries
// that only their children inherit count too: the files inside get them.
bool dacl_within_grants(const ACL *dacl, PSID owner, const run_folder_grants *grants);

// Whether the folder open as `folder` (with READ_CONTROL) is owned by one
// of identity's two and its DACL stays within grants.
bool folder_within_grants(HANDLE folder, const run_identity *identity, const run_folder_grants *grants);
// folder_within_grants on a volume that keeps access control. On one that
// keeps none (run_claim.h's volume_keeps_access_control) there is no owner
// or DACL to check: true only when grants are not elevated, what else
// proves the folder (its marker, a cached folder's content) then being all
// the proof there is.
bool folder_protected_as_granted(HANDLE folder, const run_identity *identity, const run_folder_grants *grants);

// The child's whole check of `folder`: a plain directory, no reparse point;
// owned by one of identity's two and its DACL within grants, where its
// volume keeps access control (where it keeps none, only a token that is not
// elevated goes on without them); and its marker a plain file of identity
// made by process parent_pid. Reads only.
bool is_run_folder_of_parent(const wchar_t *folder, const run_identity *identity, const run_folder_grants *grants,
                             uint32_t parent_pid);

// The child, before it loads anything from target_directory: the check
// above for this process's identity and token and the parent process
// parent_pid; a folder that fails it, or a check that cannot be made, ends
// the process with FAILURE_TARGET_NOT_FROM_RUN.
void require_run_folder_of_parent(const wchar_t *target_directory, uint32_t parent_pid);
// The same check without the end: whether the folder passes it.
bool run_folder_of_parent_proven(const wchar_t *target_directory, uint32_t parent_pid);
