// The cached folder's place and sequence: its name from the cache spec and
// the build's identifier, the holds through which runs share it, the
// sibling that a first start or a repair writes and the renames through the
// folders' own handles that swap it in, and the sweep of what other builds
// and killed starts left.
#include "launcher/cache_folder.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/cache_proof.h"
#include "launcher/cleanup.h"
#include "launcher/read_only_removal.h"
#include "launcher/run_folder.h"
#include "launcher/stale_runs.h"
#include "paths/path_spec.h"
#include "paths/random_token.h"
#include "paths/text.h"
#include "payload/decode_thread.h"
#include "payload/directories.h"
#include "payload/entry_digests.h"
#include "payload/extraction.h"
#include "payload/file_sink.h"
#include "payload/index_checksum.h"
#include "platform/system_calls.h"

// A hold on the cached folder is refused while another start has it open to
// rename it: a first start between its rename and its own hold (a few
// system calls), or a repair that swaps it. Either passes in well under a
// millisecond; 200 tries 5 ms apart give a loaded machine a second before
// the run goes on as if the folder could not be used.
#define HOLD_ATTEMPTS 200
#define HOLD_PAUSE_MS 5

// The cache spec's folder, the cached folder in it and the parent's token
// for its sibling; written by compute_cached_directory before the console
// handler exists, then only read.
static wchar_t cache_root[PAYLOAD_FULL_PATH_MAX_UNITS];
static wchar_t cached_folder[PAYLOAD_FULL_PATH_MAX_UNITS];
static wchar_t sibling_token[RANDOM_TOKEN_UNITS];

static size_t text_units(const wchar_t *text)
{
    return wcslen(text);
}

static uint64_t build_cache_id(void)
{
    unsigned char checksum[PAYLOAD_INDEX_CHECKSUM_BYTES];
    build_index_checksum(checksum);
    uint32_t digests_bytes = 0;
    const unsigned char *digests = build_entry_digests(&digests_bytes);
    const wchar_t *product = build_product_name();
    const wchar_t *version = build_version_text();
    const cache_id_input input = {checksum,
                                  digests,
                                  digests_bytes,
                                  build_options(),
                                  (const uint16_t *)product,
                                  text_units(product),
                                  (const uint16_t *)version,
                                  text_units(version)};
    return cache_id(&input);
}

// folder, then `separator` and `name` when name is not NULL, into out; a
// path past the buffers' size ends the process, as a target directory
// that does not fit does.
static void join_name(wchar_t *out, const wchar_t *folder, wchar_t separator, const wchar_t *name)
{
    out[0] = 0;
    append_wide(out, folder, PAYLOAD_FULL_PATH_MAX_UNITS);
    if (name == NULL)
        return;
    const wchar_t between[2] = {separator, 0};
    append_wide(out, between, PAYLOAD_FULL_PATH_MAX_UNITS);
    append_wide(out, name, PAYLOAD_FULL_PATH_MAX_UNITS);
}

void compute_cached_directory(wchar_t *target_directory)
{
    wchar_t expanded[PAYLOAD_FULL_PATH_MAX_UNITS];
    bool done = expand_path_spec(expanded, build_cache_spec(), PAYLOAD_FULL_PATH_MAX_UNITS);
    DWORD length = done ? GetFullPathNameW(expanded, ARRAY_UNITS(cache_root), cache_root, NULL) : 0;
    if (!done || length == 0 || length >= ARRAY_UNITS(cache_root))
        fail_spec_expansion(build_cache_spec());
    wchar_t id[CACHE_ID_UNITS + 1];
    cache_id_text(build_cache_id(), id);
    join_name(cached_folder, cache_root, L'\\', id);
    make_random_token(sibling_token);
    join_name(target_directory, cached_folder, L'.', sibling_token);
}

const wchar_t *cached_host_name(void)
{
    // ".mervax-host." (13 units), the token with its terminator, ".exe".
    static wchar_t name[13 + RANDOM_TOKEN_UNITS + 4];
    if (name[0] == 0) {
        append_wide(name, L".mervax-host.", ARRAY_UNITS(name));
        append_wide(name, sibling_token, ARRAY_UNITS(name));
        append_wide(name, L".exe", ARRAY_UNITS(name));
    }
    return name;
}

// What the proof and the record need to know of this build; an unreadable
// token or a digest table that does not fit the index ends the process.
static void make_cache_build(const payload_index *index, cache_build *build)
{
    memset(build, 0, sizeof *build);
    build->index = *index;
    payload_index pass = *index;
    while (!payload_index_at_end(&pass)) {
        payload_entry entry;
        read_payload_entry(&pass, &entry);
        build->entries++;
    }
    uint32_t digests_bytes = 0;
    build->digests = build_entry_digests(&digests_bytes);
    // The descriptor promises one digest per entry; anything else is damage.
    if (build->digests == NULL || digests_bytes != (uint64_t)build->entries * ENTRY_DIGEST_BYTES)
        payload_header_error();
    build->id = build_cache_id();
    uint32_t error = 0;
    if (!make_run_identity(build_product_name(), &build->identity))
        fail_with_os_error(FAILURE_CACHE_NOT_READY, GetLastError());
    if (!read_run_folder_grants(&build->grants, &error))
        fail_with_os_error(FAILURE_CACHE_NOT_READY, error);
}

enum cached_state {
    CACHED_PROVEN,  // held and proven: the run uses it
    CACHED_MISSING, // no folder of that name
    CACHED_UNUSABLE // there, but damaged, foreign or not to be held
};

// Holds the cached folder, waiting out a rename under way; true with *hold
// set when it is held, else *state says why not.
static bool hold_cached_folder(HANDLE *hold, cached_state *state)
{
    *hold = INVALID_HANDLE_VALUE;
    *state = CACHED_UNUSABLE;
    for (int attempt = 0; attempt < HOLD_ATTEMPTS; attempt++) {
        DWORD error = ERROR_SUCCESS;
        *hold = hold_plain_run_folder(cached_folder, &error);
        if (*hold != INVALID_HANDLE_VALUE)
            return true;
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            *state = CACHED_MISSING;
        if (error != ERROR_SHARING_VIOLATION)
            return false;
        system_calls.Sleep(HOLD_PAUSE_MS);
    }
    return false;
}

// Holds the cached folder and proves it, with the caller's steps (when
// given) around the proof. *hold is the hold when the folder could be held
// (proven or not), INVALID_HANDLE_VALUE otherwise.
static cached_state hold_and_prove(const cache_build *build, HANDLE *hold, run_state *run = NULL,
                                   const cached_proof_steps *steps = NULL)
{
    cached_state state = CACHED_UNUSABLE;
    if (!hold_cached_folder(hold, &state))
        return state;
    if (steps != NULL && steps->held != NULL) {
        // The early host goes into the held folder: known to exist, so its
        // write does not look the profile folder up to learn that.
        remember_held_directory(cached_folder);
        steps->held(run, cached_folder, steps->context);
    }
    state = prove_cached_folder(cached_folder, *hold, build) ? CACHED_PROVEN : CACHED_UNUSABLE;
    if (state != CACHED_PROVEN && steps != NULL && steps->refused != NULL)
        steps->refused(run, cached_folder, steps->context);
    return state;
}

static bool folder_identity(HANDLE folder, BY_HANDLE_FILE_INFORMATION *info)
{
    return GetFileInformationByHandle(folder, info) != 0;
}

static bool same_object(const BY_HANDLE_FILE_INFORMATION *a, const BY_HANDLE_FILE_INFORMATION *b)
{
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
}

// Renames the folder open as `claim` (with DELETE) to `to`, never over
// something there. Through the handle: a rename by name would open the
// folder once more, which the claim's share mode refuses.
static bool rename_claimed(HANDLE claim, const wchar_t *to, DWORD *error)
{
    static union {
        FILE_RENAME_INFO info;
        unsigned char bytes[sizeof(FILE_RENAME_INFO) + PAYLOAD_FULL_PATH_MAX_UNITS * sizeof(wchar_t)];
    } rename;
    size_t units = wcslen(to);
    memset(&rename.info, 0, sizeof rename.info);
    rename.info.ReplaceIfExists = FALSE;
    rename.info.RootDirectory = NULL;
    rename.info.FileNameLength = (DWORD)(units * sizeof(wchar_t));
    wmemcpy(rename.info.FileName, to, units + 1);
    if (system_calls.SetFileInformationByHandle(claim, FileRenameInfo, &rename.info,
                                                (DWORD)(sizeof rename.info + units * sizeof(wchar_t)))) {
        *error = ERROR_SUCCESS;
        return true;
    }
    *error = GetLastError();
    return false;
}

// Where the run goes on from: the cached folder or its sibling.
static const wchar_t *chosen_folder;

// The run goes on from the cached folder or from its sibling, held by
// `hold`, which goes to the clean-up: that removes a sibling at the end and
// keeps the cached folder.
static void run_from(run_state *run, HANDLE hold, bool sibling)
{
    chosen_folder = sibling ? run->target_directory : cached_folder;
    // The run's host goes directly into it: without this, its write would
    // look the profile folder up (loading the shell library, tens of
    // milliseconds) to learn whether the held folder needs creating.
    remember_held_directory(chosen_folder);
    if (!sibling)
        set_run_flag(&run->folder_kept);
    HANDLE previous = take_hold_from_cleanup(run);
    if (previous != NULL && previous != INVALID_HANDLE_VALUE)
        system_calls.CloseHandle(previous);
    hand_hold_to_cleanup(run, hold);
    set_run_flag(&run->cleanup_enabled);
}

// The damaged cached folder moved out of the way, under a sibling's name
// that the sweep knows, when no run holds it and it is the user's (a
// folder under this build's own name that lost its marker is still this
// build's to replace); its claim (to remove it through) is
// returned, or INVALID_HANDLE_VALUE when it stays where it is.
static HANDLE move_damaged_aside(const cache_build *build, wchar_t *aside)
{
    DWORD error = ERROR_SUCCESS;
    HANDLE claim = claim_run_folder(cached_folder, &error);
    if (claim == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    wchar_t token[RANDOM_TOKEN_UNITS];
    make_random_token(token);
    join_name(aside, cached_folder, L'.', token);
    // Where the volume keeps no owner, the user's is all there is.
    if ((volume_keeps_access_control(claim) && !is_identity_owned(claim, &build->identity)) ||
        !rename_claimed(claim, aside, &error)) {
        system_calls.CloseHandle(claim);
        return INVALID_HANDLE_VALUE;
    }
    return claim;
}

// The sibling, complete, renamed into the cached folder's place; the run
// then uses the cached folder, or its sibling when the place stays taken by
// a folder that fails the proof.
static HANDLE claim_sibling(const wchar_t *sibling, DWORD *error);

static void swap_in(run_state *run, const cache_build *build, HANDLE damaged_hold)
{
    const wchar_t *sibling = run->target_directory;
    HANDLE sibling_hold = take_hold_from_cleanup(run);
    BY_HANDLE_FILE_INFORMATION made = {};
    if (sibling_hold == NULL || !folder_identity(sibling_hold, &made))
        fail_with_os_error(FAILURE_CACHE_NOT_READY, GetLastError());
    // The hold shares no deletion, so it must go before the claim that
    // renames; the identity shows that nothing took the sibling's place in
    // between.
    system_calls.CloseHandle(sibling_hold);
    DWORD error = ERROR_SUCCESS;
    HANDLE claim = claim_sibling(sibling, &error);
    BY_HANDLE_FILE_INFORMATION claimed = {};
    if (claim == INVALID_HANDLE_VALUE || !folder_identity(claim, &claimed) || !same_object(&made, &claimed))
        fail_with_os_error(FAILURE_CACHE_NOT_READY, claim == INVALID_HANDLE_VALUE ? error : ERROR_ALREADY_EXISTS);

    wchar_t aside[PAYLOAD_FULL_PATH_MAX_UNITS] = {0};
    HANDLE aside_claim = INVALID_HANDLE_VALUE;
    if (damaged_hold != INVALID_HANDLE_VALUE) {
        system_calls.CloseHandle(damaged_hold);
        aside_claim = move_damaged_aside(build, aside);
    }

    bool renamed = rename_claimed(claim, cached_folder, &error);
    HANDLE hold = INVALID_HANDLE_VALUE;
    cached_state state = CACHED_UNUSABLE;
    BY_HANDLE_FILE_INFORMATION held = {};
    bool own_in_place = false;
    if (renamed) {
        system_calls.CloseHandle(claim);
        // Between the claim's close and the hold another start may take the
        // place; only our own folder goes unproven, as it was just written.
        own_in_place = hold_cached_folder(&hold, &state) && folder_identity(hold, &held) && same_object(&made, &held);
        if (!own_in_place && hold != INVALID_HANDLE_VALUE)
            state = prove_cached_folder(cached_folder, hold, build) ? CACHED_PROVEN : CACHED_UNUSABLE;
    } else {
        state = hold_and_prove(build, &hold);
    }
    if (own_in_place) {
        run_from(run, hold, false);
    } else if (state == CACHED_PROVEN) {
        // Another start's folder won the place and proves good: ours goes.
        run_from(run, hold, false);
        if (!renamed)
            remove_claimed_run_folder(sibling, claim, remove_below_root, NULL, remove_written_entries, run);
    } else {
        if (hold != INVALID_HANDLE_VALUE)
            system_calls.CloseHandle(hold);
        if (renamed)
            fail_with_os_error(FAILURE_CACHE_NOT_READY, ERROR_ALREADY_EXISTS);
        // The place stays taken (other runs hold a damaged folder there,
        // or it is not this application's): this run uses its sibling.
        system_calls.CloseHandle(claim);
        HANDLE own = hold_plain_run_folder(sibling, &error);
        BY_HANDLE_FILE_INFORMATION again = {};
        if (own == INVALID_HANDLE_VALUE || !folder_identity(own, &again) || !same_object(&made, &again))
            fail_with_os_error(FAILURE_CACHE_NOT_READY, own == INVALID_HANDLE_VALUE ? error : ERROR_ALREADY_EXISTS);
        run_from(run, own, true);
    }
    if (aside_claim != INVALID_HANDLE_VALUE)
        remove_claimed_run_folder(aside, aside_claim, remove_below_root, NULL);
}

// Whether the process that made the folder's marker still runs: a process
// of that id created no later than the marker.
static bool marker_creator_lives(const wchar_t *folder)
{
    run_marker fields;
    if (!read_run_marker(folder, &fields))
        return false;
    // SYNCHRONIZE for the wait below, which fails without it.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, fields.pid);
    if (process == NULL)
        return false;
    FILETIME created, ended, kernel, user;
    bool lives = system_calls.GetProcessTimes(process, &created, &ended, &kernel, &user) &&
                 (((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime) <= fields.time &&
                 system_calls.WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    system_calls.CloseHandle(process);
    return lives;
}

// A sibling is swept only once its start has ended: a first start lets go
// of its sibling's hold for the moment of its rename (the rename needs a
// handle of its own), and a sweeper that claimed it then must not remove
// it. What the creator still runs is left, and the claim let go.
static bool remove_sibling_of_ended_start(const removal_root *root, const wchar_t *path, bool *worth_retrying)
{
    if (marker_creator_lives(root->path)) {
        if (worth_retrying != NULL)
            *worth_retrying = false;
        return false;
    }
    return remove_below_root(root, path, worth_retrying);
}

// Another build's folder goes; this build's own never does, also when no
// run holds it for a moment (a first start between its rename and its
// hold, or while this run uses its sibling).
static bool remove_other_build(const removal_root *root, const wchar_t *path, bool *worth_retrying)
{
    if (CompareStringOrdinal(root->path, -1, cached_folder, -1, TRUE) == CSTR_EQUAL) {
        if (worth_retrying != NULL)
            *worth_retrying = false;
        return false;
    }
    return remove_below_root(root, path, worth_retrying);
}

// What the sweep looks for in the cache's folder: other builds' folders,
// and siblings that killed starts left.
static const struct {
    const wchar_t *pattern;
    tree_remover remover;
} sweeps[] = {{L"{CACHE_ID}", remove_other_build}, {L"{CACHE_ID}.{RANDOM}", remove_sibling_of_ended_start}};

// Whether the cache's folder holds a folder that a sweep would examine,
// other than this build's own. Most starts find none and pay this one
// listing in place of each sweep's listing and the claim of their own
// folder. A listing that fails leaves the answer to the sweeps.
static bool anything_to_sweep(void)
{
    wchar_t pattern[PAYLOAD_FULL_PATH_MAX_UNITS];
    join_name(pattern, cache_root, L'\\', L"*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, NULL, 0);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    const wchar_t *own = cached_folder + wcslen(cache_root) + 1;
    bool any = false;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            CompareStringOrdinal(found.cFileName, -1, own, -1, TRUE) == CSTR_EQUAL)
            continue;
        for (const auto &sweep : sweeps) {
            uint32_t pid = 0;
            bool has_pid = false;
            if (run_name_matches(found.cFileName, sweep.pattern, &pid, &has_pid))
                any = true;
        }
    } while (!any && system_calls.FindNextFileW(search, &found));
    system_calls.FindClose(search);
    return any;
}

// Folders of other builds of this application and user, and siblings that
// killed starts left, that no run holds: the sweep's proof and removal.
static void sweep_other_builds(const cache_build *build)
{
    if (!anything_to_sweep())
        return;
    for (const auto &sweep : sweeps) {
        sweep_limits limits;
        default_sweep_limits(&limits);
        sweep_report report;
        sweep_stale_runs(cache_root, sweep.pattern, &build->identity, &limits, sweep.remover, &report);
    }
}

// The sibling claimed for its rename, waiting out a sweeper that holds its
// claim for the moment it takes to see the sibling's start alive.
static HANDLE claim_sibling(const wchar_t *sibling, DWORD *error)
{
    HANDLE claim = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < HOLD_ATTEMPTS; attempt++) {
        claim = claim_run_folder(sibling, error);
        if (claim != INVALID_HANDLE_VALUE || *error != ERROR_SHARING_VIOLATION)
            return claim;
        system_calls.Sleep(HOLD_PAUSE_MS);
    }
    return claim;
}

void prepare_cached_run_folder(run_state *run, payload_index *index, wchar_t *run_folder, size_t capacity,
                               const cached_proof_steps *steps)
{
    static cache_build build;
    make_cache_build(index, &build);
    // A first start makes the folders above the cache's own with its sibling
    // (create_fresh_directory), with the system's default rights; a warm
    // start makes none.
    HANDLE hold = INVALID_HANDLE_VALUE;
    cached_state state = hold_and_prove(&build, &hold, run, steps);
    if (state == CACHED_PROVEN) {
        run_from(run, hold, false);
    } else {
        // Before the folder is made and the clean-up armed (run_state.h):
        // a sibling that is removed goes by the payload's list first.
        run->written_entries = *index;
        set_folder_busy(run, true);
        if (!run_flag_set(&run->interrupted)) {
            make_run_folder(run);
            extract_payload(index, run->target_directory, &file_sink, &run->interrupted, &decode_thread);
        }
        // Before the sibling is renamed, or removed by the handler.
        release_file_sink_folder();
        // Interrupted: the handler removes the sibling once the main thread
        // is out of it; nothing is renamed.
        if (!run_flag_set(&run->interrupted)) {
            if (!write_cache_record(run->target_directory, &build))
                fail_with_os_error(FAILURE_CACHE_NOT_READY, GetLastError());
            swap_in(run, &build, hold);
        } else if (hold != INVALID_HANDLE_VALUE) {
            system_calls.CloseHandle(hold);
        }
        set_folder_busy(run, false);
    }
    sweep_other_builds(&build);
    // Interrupted before a folder was chosen: the handler ends the run, and
    // no child is started.
    run_folder[0] = 0;
    append_wide(run_folder, chosen_folder != NULL ? chosen_folder : run->target_directory, capacity);
}
