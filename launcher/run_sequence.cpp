// The run sequence, one step per call: the role decision, the run variables
// and the target directory in both roles; then the child finds the first
// entry and hands over to it, while the parent checks its payload, sweeps
// away the folders that earlier runs left behind, makes its own fresh
// folder and arms the clean-up for it, writes the payload into it,
// publishes the application's variables, starts the child, waits and
// cleans up.
#include "launcher/run_sequence.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/cache_folder.h"
#include "launcher/child_launch.h"
#include "launcher/child_role.h"
#include "launcher/cleanup.h"
#include "launcher/hand_off.h"
#include "launcher/library_search.h"
#include "launcher/run_folder.h"
#include "launcher/run_folder_security.h"
#include "launcher/run_state.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "paths/path_spec.h"
#include "paths/text.h"
#include "payload/descriptor.h"
#include "payload/extraction.h"
#include "payload/index_checksum.h"
#include "payload/payload_format.h"
#include "platform/system_calls.h"

// "%ld" of a process id, with room to spare.
#define PROCESS_ID_BYTES 128

static void remove_run_variable(const char *name, const wchar_t *wide_name)
{
    SetEnvironmentVariableW(wide_name, NULL);
    sync_runtime_environment(name, L"");
}

// A fresh run: the varying values are computed anew, and the parent's own id
// names it.
static void prepare_parent_environment(void)
{
    remove_run_variable("MERVAX_ONEFILE_START", L"MERVAX_ONEFILE_START");
    remove_run_variable("MERVAX_ONEFILE_TIME_US", L"MERVAX_ONEFILE_TIME_US");
    remove_run_variable("MERVAX_ONEFILE_RANDOM", L"MERVAX_ONEFILE_RANDOM");
    char id[PROCESS_ID_BYTES];
    format_narrow(id, sizeof id, "%ld", (long)GetCurrentProcessId());
    wchar_t wide_id[PROCESS_ID_BYTES] = {0};
    append_ascii_to_wide(wide_id, id, ARRAY_UNITS(wide_id));
    set_environment("MERVAX_ONEFILE_PARENT", wide_id);
}

// The same text in both roles: the child reads every varying value that the
// parent stored.
static void compute_target_directory(wchar_t *target_directory)
{
    bool expanded = expand_path_spec(target_directory, build_target_spec(), PAYLOAD_FULL_PATH_MAX_UNITS);
    wchar_t full_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    DWORD length = GetFullPathNameW(target_directory, ARRAY_UNITS(full_path), full_path, NULL);
    if (length == 0 || length >= ARRAY_UNITS(full_path)) {
        // A partial expansion may be empty (a spec that starts with a key
        // that did not expand): its end is the expansion failure's.
        if (!expanded)
            fail_spec_expansion(build_target_spec());
        abnormal_end();
    }
    target_directory[0] = 0;
    append_wide(target_directory, full_path, PAYLOAD_FULL_PATH_MAX_UNITS);
    // Only now: a partial expansion still had to pass the full-path step.
    if (!expanded)
        fail_spec_expansion(build_target_spec());
}

static void register_console_handler(void)
{
    if (!SetConsoleCtrlHandler(console_control_handler, TRUE))
        fail(FAILURE_SIGNAL_HANDLER);
}

static void publish_application_variables(int argument_count, wchar_t **argument_vector)
{
    // The own path may be one unit longer than the path buffers, so that a
    // path of 4096 units still fits with its terminator and is cut at its last
    // backslash; a longer one ends the run.
    wchar_t directory[OWN_PATH_UNITS] = {0};
    append_wide(directory, own_executable_path(false), ARRAY_UNITS(directory));
    wchar_t *last_backslash = wcsrchr(directory, L'\\');
    if (last_backslash != NULL)
        *last_backslash = 0;
    set_environment("MERVAX_ONEFILE_DIRECTORY", directory);
    const wchar_t *argument0 =
        argument_count > 0 && argument_vector != NULL && argument_vector[0] != NULL ? argument_vector[0] : L"";
    set_environment("MERVAX_ORIGINAL_ARGV0", argument0);
}

// The payload as the packer wrote it, checked in both roles before anything
// is made or loaded: its header, its index against the descriptor's
// checksum, its names, and at least one entry (a payload without entries
// has no application to run).
static void open_checked_payload(payload_index *index)
{
    open_payload(payload_block(), payload_block_size(), index);
    unsigned char expected[PAYLOAD_INDEX_CHECKSUM_BYTES];
    build_index_checksum(expected);
    check_payload_index(payload_block(), payload_block_size(), expected);
    check_payload_names(index);
    if (payload_index_at_end(index))
        payload_header_error();
}

// Packed with the cache: the run folder is kept and proven on every start.
static bool cached_run(void)
{
    return (build_options() & LAUNCHER_OPTION_CACHE) != 0;
}

// Child: the first entry is the application library, already in the parent's
// folder; nothing is decoded or written.
static uint32_t run_child(const wchar_t *target_directory, int argument_count, wchar_t **argument_vector)
{
    payload_index index;
    open_checked_payload(&index);
    const payload_index whole_index = index;
    payload_entry first;
    read_payload_entry(&index, &first);
    wchar_t application_library_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    form_entry_path(target_directory, &first, application_library_path, ARRAY_UNITS(application_library_path));
    // Nothing is loaded from a folder that its parent did not make and
    // protect: one planted, swapped or opened to others may hold anything.
    if (cached_run())
        require_cached_folder_of_parent(target_directory, &whole_index);
    else
        require_run_folder_of_parent(target_directory);
    return (uint32_t)run_application_library(target_directory, application_library_path, argument_count,
                                             argument_vector);
}

static uint32_t run_parent(run_state *run, int argument_count, wchar_t **argument_vector)
{
    // From here on a console event runs the clean-up on the system's thread.
    register_console_handler();
    payload_index index;
    open_checked_payload(&index);
    if (cached_run())
        prepare_cached_run_folder(run, &index);
    else
        unpack_into_run_folder(run, &index);
    publish_application_variables(argument_count, argument_vector);
    uint32_t exit_code = launch_child(run);
    cleanup_run(run);
    return exit_code;
}

uint32_t run_sequence(void)
{
    // Later steps must see the arguments as they were at entry.
    int argument_count = __argc;
    wchar_t **argument_vector = __wargv;
    limit_library_search();

    bool child_role = detect_child_role();
    if (!child_role)
        prepare_parent_environment();
    if (cached_run())
        compute_cached_directory(child_role, shared_run.target_directory);
    else
        compute_target_directory(shared_run.target_directory);
    if (child_role)
        return run_child(shared_run.target_directory, argument_count, argument_vector);
    return run_parent(&shared_run, argument_count, argument_vector);
}
