// The run folder's start: the sweep's folder and name pattern taken from the
// target spec, the identity that proves a folder this application's and
// user's, and the order in which the fresh folder becomes the run's own.
#include "launcher/run_folder.h"

#include <wchar.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/cleanup.h"
#include "launcher/run_claim.h"
#include "launcher/run_folder_security.h"
#include "launcher/stale_runs.h"
#include "paths/path_spec.h"
#include "payload/directories.h"
#include "payload/decode_thread.h"
#include "payload/extraction.h"
#include "payload/file_sink.h"

static run_identity identity;
static bool identity_read;
static bool identity_tried;

// The tie over the product name: a folder is proven only to the launchers of
// the same application (any version) run by the same user.
static const run_identity *own_identity(void)
{
    if (!identity_tried) {
        identity_tried = true;
        identity_read = make_run_identity(build_product_name(), &identity);
    }
    return identity_read ? &identity : NULL;
}

static bool is_separator(wchar_t unit)
{
    return unit == L'\\' || unit == L'/';
}

void sweep_left_behind_runs(const wchar_t *target_directory)
{
    wchar_t pattern[PAYLOAD_FULL_PATH_MAX_UNITS];
    if (!expand_path_spec_pattern(pattern, build_target_spec(), PAYLOAD_FULL_PATH_MAX_UNITS))
        return;
    // The name's shape is the last component; a varying key above it would
    // put every run's folder in a folder of its own.
    wchar_t *name_pattern = pattern;
    for (wchar_t *unit = pattern; *unit != 0; unit++)
        if (is_separator(*unit))
            name_pattern = unit + 1;
    for (wchar_t *unit = pattern; unit < name_pattern; unit++)
        if (*unit == L'{')
            return;

    // The folder is the target directory's own parent, as the run makes it;
    // its name must have the pattern's shape, or the two do not describe the
    // same folders.
    wchar_t folder[PAYLOAD_FULL_PATH_MAX_UNITS];
    size_t length = wcslen(target_directory);
    if (length >= PAYLOAD_FULL_PATH_MAX_UNITS)
        return;
    wmemcpy(folder, target_directory, length + 1);
    wchar_t *last_backslash = wcsrchr(folder, L'\\');
    if (last_backslash == NULL)
        return;
    *last_backslash = 0;
    uint32_t pid = 0;
    bool has_pid = false;
    if (!run_name_matches(last_backslash + 1, name_pattern, &pid, &has_pid))
        return;

    const run_identity *own = own_identity();
    if (own == NULL)
        return;
    sweep_limits limits;
    default_sweep_limits(&limits);
    sweep_report report;
    sweep_stale_runs(folder, name_pattern, own, &limits, remove_below_root, &report);
}

// The failure forms' work once the folder is the run's: the walk's decoding
// thread, if one runs, is ended first (it writes nothing, and then holds
// nothing the clean-up or the process's end needs), the entry that a
// failure interrupted is closed, so that its file can go, and the run's
// clean-up removes the folder.
static run_state *failing_run;

static void remove_folder_of_failed_run(void)
{
    end_payload_walk();
    file_sink.close_file(file_sink.context);
    release_file_sink_folder();
    cleanup_run(failing_run);
}

void arm_failure_cleanup(run_state *run)
{
    failing_run = run;
    set_failure_cleanup(remove_folder_of_failed_run);
}

void make_run_folder(run_state *run)
{
    // Without its descriptor the folder would take TEMP's rights, which let
    // the user's unelevated processes change what the child loads: no folder
    // is made then.
    run_folder_security security;
    uint32_t error = 0;
    // The token first, so that a token that cannot be read is named as
    // such: no folder was tried then.
    if (!read_run_folder_grants(&security.grants, &error))
        fail_with_os_error(FAILURE_TOKEN_UNREADABLE, error);
    if (!build_run_folder_security(&security, &error))
        fail_quoting_os_error(FAILURE_TARGET_NOT_CREATED, run->target_directory, error);
    // Held from its creation on; handed over before the clean-up is armed,
    // so that a clean-up that removes the folder also closes the hold that
    // would refuse its claim.
    HANDLE hold = create_target_directory(run->target_directory, &security.attributes);
    hand_hold_to_cleanup(run, hold);
    // The folder's files are made through its hold, by their names in it,
    // until the walk ends (release_file_sink_folder).
    hold_file_sink_folder(run->target_directory, hold);
    // Armed at once: from here on every end of the run removes the folder.
    set_run_flag(&run->cleanup_enabled);
    arm_failure_cleanup(run);
    // On a volume that keeps no access control the descriptor is not kept:
    // a run at the invoker's level goes on with the hold and the marker as
    // its proof (its user could change the folder anyway), an elevated one
    // would hand its child a folder that the user's unelevated processes
    // may change.
    if (security.grants.elevated && !volume_keeps_access_control(hold))
        fail_target_unprotected(run->target_directory);
    mark_run_folder(run->target_directory, hold, own_identity());
}

void unpack_into_run_folder(run_state *run, payload_index *index, folder_ready_step before_walk, void *context)
{
    sweep_left_behind_runs(run->target_directory);
    // Before the folder is made and the clean-up armed (run_state.h).
    run->written_entries = *index;
    set_folder_busy(run, true);
    if (!run_flag_set(&run->interrupted)) {
        make_run_folder(run);
        // The decoding starts first, so that it goes on while the step
        // before the walk (the host's process start) blocks this thread.
        begin_payload_walk(index, &run->interrupted, &decode_thread);
        if (before_walk != NULL)
            before_walk(run, context);
        finish_payload_walk(run->target_directory, &file_sink);
    }
    // Before the folder is quiet: the clean-up may take the hold then.
    release_file_sink_folder();
    set_folder_busy(run, false);
}
