// What proves that a folder is one of this launcher's run folders and whether
// its run still lives: the hold a live parent keeps on its folder, the marker
// it writes into it before anything else, and the exclusive claim through
// which a folder is checked and removed. Which folders to look at is
// stale_runs.cpp's.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "launcher/read_only_removal.h"
#include "payload/format.h"

// The marker file, directly in the run folder, and its layout: the one
// place where its writer (mark_run_folder) and its reader
// (run_marker_matches) and the tests find where each field lies. Integers
// are little-endian.
#define RUN_MARKER_NAME L"" RUN_MARKER_FILE_NAME
#define RUN_MARKER_VERSION 1u
inline constexpr unsigned char RUN_MARKER_MAGIC[16] = {'M', 'E', 'R', 'V', 'A', 'X', '-', 'R',
                                                       'U', 'N', '-', 'M', 'A', 'R', 'K', 0};
inline constexpr size_t RUN_MARKER_VERSION_AT = sizeof RUN_MARKER_MAGIC; // u32, RUN_MARKER_VERSION
inline constexpr size_t RUN_MARKER_PID_AT = RUN_MARKER_VERSION_AT + 4;   // u32, the creating process
inline constexpr size_t RUN_MARKER_TIME_AT = RUN_MARKER_PID_AT + 4;      // u64, its creation (FILETIME)
inline constexpr size_t RUN_MARKER_TIE_AT = RUN_MARKER_TIME_AT + 8;      // u64, run_identity's tie
inline constexpr size_t RUN_MARKER_BYTES = RUN_MARKER_TIE_AT + 8;
static_assert(RUN_MARKER_BYTES == 40, "version 1 of the marker is 40 bytes");

// A marker's fields, as written and as read back.
struct run_marker {
    uint32_t version;
    uint32_t pid;
    uint64_t time;
    uint64_t tie;
};

// folder, a backslash and name into out (capacity in units, the terminator
// counted); false, with nothing written, when that does not fit. The paths
// that the claim and the removal form take PAYLOAD_FULL_PATH_MAX_UNITS, as
// the target directory does.
bool join_run_path(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name);

// Who made a marker: a tie value over the launcher build's tag and the
// token's user, and the two owners a run folder may have: the user, and the
// token's default owner, which new files get on Windows (the Administrators
// group in an elevated run). Wine gives files the owner of their unix file,
// shown as the user, whatever the token's default owner says.
struct run_identity {
    uint64_t tie;
    unsigned char user_sid[SECURITY_MAX_SID_SIZE];
    unsigned char owner_sid[SECURITY_MAX_SID_SIZE];
};

// Fills identity for this process's user and build_tag, a text that names
// the launcher build (the same in every run of it). False when the token
// cannot be read; there is then nothing to prove a folder with.
bool make_run_identity(const wchar_t *build_tag, run_identity *identity);

// The launcher's own small files directly in a run folder (the marker, a
// cached folder's completion record): written new and hidden, or read as a
// plain file (never through a link) of exactly `count` bytes. True when the
// whole file was written or read.
bool write_launcher_file(const wchar_t *folder, const wchar_t *name, const unsigned char *bytes, DWORD count);
bool read_launcher_file(const wchar_t *folder, const wchar_t *name, unsigned char *bytes, DWORD count);

// Called right after the run has created `folder` and before it writes
// anything into it, with `hold`, the handle the folder was made with
// (create_fresh_directory): the hold tells a sweeper that the run is alive,
// and stays open until the run removes its folder (remove_own_run_folder).
// Writes the marker (none when identity is NULL: the run could not read its
// own identity); true when it did. Without a hold (INVALID_HANDLE_VALUE) no
// marker is written, so a folder that could be mistaken for a dead one never
// carries the proof.
bool mark_run_folder(const wchar_t *folder, HANDLE hold, const run_identity *identity);

// Opens `folder` for deletion with a share mode that admits no other deleter:
// while the claim is open, no live run can hold the folder and no other
// sweeper can claim it. Refused with ERROR_SHARING_VIOLATION while a live run
// holds it (or any process has it open without delete sharing, its current
// directory for one), and with ERROR_DIRECTORY when `folder` is a link,
// junction or other reparse point, or no folder at all. *error gets the
// reason when the result is INVALID_HANDLE_VALUE.
HANDLE claim_run_folder(const wchar_t *folder, DWORD *error);

// Whether the claimed folder is a run folder of `identity`: its owner is one
// of the identity's two (on a volume that keeps access control), and it
// holds a marker that is a plain file with this identity's tie, made by
// process `pid` when `check_pid` is set (the folder's name carried {PID}).
// Reads only; changes nothing.
bool is_proven_run_folder(HANDLE claim, const wchar_t *folder, const run_identity *identity, bool check_pid,
                          uint32_t pid);

// Whether the volume that `folder` (an open handle) lies on keeps access
// control (FILE_PERSISTENT_ACLS): FAT32 and exFAT keep none, so that no
// owner or DACL a run gives its folder is there to check. A volume whose
// flags cannot be read counts as keeping it, so that the checks still run.
bool volume_keeps_access_control(HANDLE folder);

// The pieces of that proof for the child's check of the folder it is about
// to load from (run_folder_security.h), which runs while the parent holds
// the folder and so cannot claim it. open_plain_run_folder opens `folder`
// for reading its security only, and refuses (INVALID_HANDLE_VALUE) a link,
// junction or other reparse point, or no folder at all; is_identity_owner
// tells whether owner is one of the identity's two; run_marker_matches
// whether the folder's marker is a plain file of this identity made by
// process pid (any process without check_pid).
// The marker's fields of `folder` (a plain file of this version); false
// when there is none.
bool read_run_marker(const wchar_t *folder, run_marker *fields);
HANDLE open_plain_run_folder(const wchar_t *folder);
// Whether the folder open as `folder` (with READ_CONTROL) is owned by one of
// identity's two.
bool is_identity_owned(HANDLE folder, const run_identity *identity);
// A run's hold on an existing folder, as create_held_directory gives one on
// a new folder: listing access, read and write sharing and no delete
// sharing, so that while it is open no one can rename or remove the folder
// or claim it. Refuses a link, junction or other reparse point, or no
// folder at all (*error ERROR_DIRECTORY); otherwise *error is the open's
// own error (ERROR_SHARING_VIOLATION while a claim or a rename is under
// way, ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when it is missing).
HANDLE hold_plain_run_folder(const wchar_t *folder, DWORD *error);
bool is_identity_owner(PSID owner, const run_identity *identity);
bool run_marker_matches(const wchar_t *folder, const run_identity *identity, bool check_pid, uint32_t pid);

// Removes the file or tree at path, which lies inside root (the run folder),
// changing nothing outside root; true when the path is gone. When it
// returns false and worth_retrying is not null, *worth_retrying tells
// whether a later attempt may succeed. cleanup.h's remove_below_root.
typedef bool (*tree_remover)(const removal_root *root, const wchar_t *path, bool *worth_retrying);

// What the folder's owner knows it wrote into it, removed under the claim
// before the folder is walked (cleanup.cpp: the payload's files by their
// list); context is the owner's.
typedef void (*listed_remover)(const removal_root *root, void *context);

// Removes everything in the claimed folder through `remover` (after
// `listed`, when given), the marker last, then the folder itself through the
// claim; the claim is closed in every case. What cannot be removed stays
// with the marker beside it, so that a later sweep can still prove the
// folder. True when the folder is gone; otherwise *worth_retrying (when not
// null) tells whether what kept it can pass, as a file held open elsewhere
// can.
bool remove_claimed_run_folder(const wchar_t *folder, HANDLE claim, tree_remover remover, bool *worth_retrying,
                               listed_remover listed = NULL, void *context = NULL);

// The run's own clean-up of its folder: closes the hold (may be
// INVALID_HANDLE_VALUE), claims the folder and removes it. When the claim is
// refused because the folder is open elsewhere (a process the application
// left behind has its current directory inside, or the clean-up on the
// other thread or a sweeper has claimed it), everything inside that can go
// goes all the same, with the same checks, and the folder stays with its
// marker for the sweep of a later start; the refusal counts as one that can
// pass. True when the folder is gone, also when it was gone before.
// `listed` and context as for remove_claimed_run_folder: only the holder of
// the claim runs it, so that a clean-up that finds the folder claimed by the
// other thread's leaves the work to it.
bool remove_own_run_folder(const wchar_t *folder, HANDLE hold, tree_remover remover, bool *worth_retrying,
                           listed_remover listed = NULL, void *context = NULL);
