// The run sequence, one step per call: the descriptor's check, the run
// variables and the target directory; the payload checked; the
// application's variables published; the folders that earlier runs left
// behind swept away; the run's own fresh folder made and armed for the
// clean-up, the child host written into it and started, the payload written
// while the host starts and waits, then the host's go; the child waited
// for, and the clean-up. In program mode the program itself is the child,
// started once the payload is written. A cached run's host is started
// before the proof of the cached folder and let go once it is proven, or
// ended, and started again after a repair; the run's clean-up, however the
// run ends, removes it from the folder that stays.
#include "launcher/run_sequence.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/cache_folder.h"
#include "launcher/child_host.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/library_search.h"
#include "launcher/run_claim.h"
#include "launcher/run_folder.h"
#include "launcher/run_state.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "paths/path_spec.h"
#include "paths/text.h"
#include "payload/descriptor.h"
#include "payload/extraction.h"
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

// The payload as the packer wrote it (its index is under the descriptor's
// checksum, already checked), before anything is made or started: its
// header, its names, and at least one entry (a payload without entries has
// no application to run).
static void open_checked_payload(payload_index *index)
{
    open_payload(payload_block(), payload_block_size(), index);
    check_payload_names(index);
    if (payload_index_at_end(index))
        payload_header_error();
}

// Packed with the cache: the run folder is kept and proven on every start.
static bool cached_run(void)
{
    return (build_options() & LAUNCHER_OPTION_CACHE) != 0;
}

// The first entry's full path in the run folder: the application library,
// or the program in program mode.
static void form_first_entry_path(const wchar_t *run_folder, const payload_index *index, wchar_t *path,
                                  size_t capacity)
{
    payload_index first_pass = *index;
    payload_entry first;
    read_payload_entry(&first_pass, &first);
    form_entry_path(run_folder, &first, path, capacity);
}

// A cached run's own host, in the run's record before it is written: every
// end of the run that the launcher sees (its own end, a failure, a console
// event) then removes it once the child has ended, also one that a failure
// left half-written, from a folder that stays. Called with the folder busy
// and the run not interrupted (run_state.h).
static void record_cached_host(run_state *run, const wchar_t *folder)
{
    run->run_host_folder[0] = 0;
    append_wide(run->run_host_folder, folder, ARRAY_UNITS(run->run_host_folder));
    if (!join_run_path(run->run_host_path, ARRAY_UNITS(run->run_host_path), folder, cached_host_name()))
        abnormal_end();
    // A warm start has no folder of its own that armed the failure forms.
    arm_failure_cleanup(run);
    publish_run_host(run);
}

// A cached run's host goes into the folder as its files did: not once a
// console event began the clean-up, and with the folder busy meanwhile, so
// that the handler removes it only after the host is written. A cached
// folder that other runs share gets a host of this run's own.
static bool write_host_into_run_folder(run_state *run, const wchar_t *run_folder, const wchar_t *library_path,
                                       wchar_t *host_path, size_t capacity)
{
    set_folder_busy(run, true);
    bool written = !run_flag_set(&run->interrupted);
    if (written) {
        record_cached_host(run, run_folder);
        write_child_host_named(run_folder, cached_host_name(), library_path, build_options(), 0, host_path,
                               capacity);
    }
    set_folder_busy(run, false);
    return written;
}

// The child host of a fresh folder, started before the payload is written:
// its go event (inherited by the host, main thread only), its path and its
// process once started.
struct waiting_host {
    const wchar_t *library_path;
    HANDLE go;
    bool started;
    running_child child;
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
};

// Creates the go, writes the host as host_name into folder with the go in
// its record, and starts it, to wait for the go.
static void write_and_start_waiting_host(run_state *run, waiting_host *host, const wchar_t *folder,
                                         const wchar_t *host_name)
{
    // Manual reset: a go given before the host waits stays given. Inherited
    // by the host only, the one process this one starts.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    host->go = CreateEventW(&inherited, TRUE, FALSE, NULL);
    if (host->go == NULL)
        fail_with_os_error(FAILURE_LAUNCH_CHILD, GetLastError());
    write_child_host_named(folder, host_name, host->library_path, build_options(), (uint64_t)(uintptr_t)host->go,
                           host->path, ARRAY_UNITS(host->path));
    expect_child_go(run);
    host->started = start_child(run, host->path, NULL, &host->child);
}

// Once the fresh folder is made, armed and marked (and before the walk),
// the host is written and started: its process start, the longest step of
// a run, goes on while the walk writes the payload, and the host does its
// own checks meanwhile, then waits for the go. A console event meanwhile
// starts no host, or ends the one started (start_child).
static void start_waiting_host(run_state *run, void *context)
{
    write_and_start_waiting_host(run, (waiting_host *)context, run->target_directory, L"" RUN_HOST_NAME);
}

// A cached run's host before the proof: written into the held cached folder
// and started, it waits while the parent proves the folder (the proof lets
// the runs' hosts be), and gets its go only once the folder is proven. The
// folder is busy meanwhile, as for any write into it.
struct early_cached_host {
    waiting_host host;
    const payload_index *whole_index;
    wchar_t library_path[PAYLOAD_FULL_PATH_MAX_UNITS];
};

static void start_host_before_proof(run_state *run, const wchar_t *folder, void *context)
{
    early_cached_host *early = (early_cached_host *)context;
    form_first_entry_path(folder, early->whole_index, early->library_path, ARRAY_UNITS(early->library_path));
    early->host.library_path = early->library_path;
    set_folder_busy(run, true);
    if (!run_flag_set(&run->interrupted)) {
        record_cached_host(run, folder);
        write_and_start_waiting_host(run, &early->host, folder, cached_host_name());
    }
    set_folder_busy(run, false);
}

// The folder failed the proof: the host, which ran nothing, is ended and
// removed before the repair moves the folder aside, and the run's host is
// written and started afresh into the folder the run then uses.
static void end_host_before_repair(run_state *run, const wchar_t *folder, void *context)
{
    (void)folder;
    early_cached_host *early = (early_cached_host *)context;
    if (!early->host.started)
        return;
    settle_child_go(run, CHILD_GO_REFUSED);
    end_unneeded_child(run, &early->host.child);
    system_calls.CloseHandle(early->host.go);
    early->host.started = false;
    remove_run_host(run);
}

// The whole payload is in place: the host may load the application. Not
// after a console event (the walk may have stopped short), nor once a
// clean-up took the waiting host to end it (run_state.h).
static uint32_t let_host_go_and_wait(run_state *run, waiting_host *host)
{
    if (!host->started)
        return TERMINATED_CHILD_STATUS;
    if (!run_flag_set(&run->interrupted) && settle_child_go(run, CHILD_GO_GIVEN) &&
        !system_calls.SetEvent(host->go)) {
        // A host that never gets the go would wait for the parent's end.
        DWORD error = GetLastError();
        system_calls.TerminateProcess(host->child.process.hProcess, TERMINATED_CHILD_STATUS);
        system_calls.WaitForSingleObject(host->child.process.hProcess, INFINITE);
        fail_with_os_error(FAILURE_LAUNCH_CHILD, error);
    }
    uint32_t exit_code = wait_for_child(run, &host->child);
    system_calls.CloseHandle(host->go);
    return exit_code;
}

// The run's end on the main thread: its own clean-up, unless a console
// event has begun, whose handler then ends the run and the process.
static void clean_up_at_end(run_state *run)
{
    set_cleanup_busy(run, true);
    if (!run_flag_set(&run->interrupted))
        cleanup_run(run);
    set_cleanup_busy(run, false);
    leave_interrupted_run_to_handler(run);
}

// A fresh folder in library mode: the host is started before the walk and
// let go after it.
static uint32_t run_with_waiting_host(run_state *run, payload_index *index, const payload_index *whole_index)
{
    static waiting_host host;
    static wchar_t library_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    form_first_entry_path(run->target_directory, whole_index, library_path, ARRAY_UNITS(library_path));
    host.library_path = library_path;
    unpack_into_run_folder(run, index, start_waiting_host, &host);
    return let_host_go_and_wait(run, &host);
}

// The program starts once the folder holds the whole payload (its own
// start loads its imports from the folder), and so does a cached run's host
// when the run's folder is not the cached folder that was held (a first
// start, a repair): it is known only once it is made.
static uint32_t run_started_after_the_payload(run_state *run, payload_index *index, const payload_index *whole_index)
{
    // The folder the application runs from: the run's fresh one, or the
    // cached one (or, when that cannot be replaced, the run's sibling).
    static wchar_t run_folder[PAYLOAD_FULL_PATH_MAX_UNITS];
    if (cached_run()) {
        static early_cached_host early;
        early.whole_index = whole_index;
        const cached_proof_steps steps = {start_host_before_proof, end_host_before_repair, &early};
        prepare_cached_run_folder(run, index, run_folder, ARRAY_UNITS(run_folder), &steps);
        // Proven: the host started before the proof runs from the folder
        // it was written into, and the clean-up removes it from there.
        if (early.host.started)
            return let_host_go_and_wait(run, &early.host);
    } else {
        unpack_into_run_folder(run, index);
        append_wide(run_folder, run->target_directory, ARRAY_UNITS(run_folder));
    }
    static wchar_t first_entry_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    form_first_entry_path(run_folder, whole_index, first_entry_path, ARRAY_UNITS(first_entry_path));
    if (build_options() & LAUNCHER_OPTION_PROGRAM) {
        // The program is the child itself, and its own argument 0.
        return launch_child(run, first_entry_path, first_entry_path);
    }
    uint32_t exit_code = TERMINATED_CHILD_STATUS;
    static wchar_t host_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    // The cached folder stays; the clean-up removes the run's own host.
    if (write_host_into_run_folder(run, run_folder, first_entry_path, host_path, ARRAY_UNITS(host_path)))
        exit_code = launch_child(run, host_path, NULL);
    return exit_code;
}

static uint32_t run_parent(run_state *run, int argument_count, wchar_t **argument_vector)
{
    // From here on a console event runs the clean-up on the system's thread.
    register_console_handler();
    payload_index index;
    open_checked_payload(&index);
    // The walk moves the index on; the first entry is read from its start.
    const payload_index whole_index = index;
    // Before any child starts: it takes them from the environment it is
    // given at its creation.
    publish_application_variables(argument_count, argument_vector);
    const bool after_the_payload = cached_run() || (build_options() & LAUNCHER_OPTION_PROGRAM) != 0;
    uint32_t exit_code = after_the_payload ? run_started_after_the_payload(run, &index, &whole_index)
                                           : run_with_waiting_host(run, &index, &whole_index);
    clean_up_at_end(run);
    return exit_code;
}

uint32_t run_sequence(void)
{
    // Later steps must see the arguments as they were at entry.
    int argument_count = __argc;
    wchar_t **argument_vector = __wargv;
    limit_library_search(false);
    // Before any value of the descriptor is used: a damaged one is refused
    // as damage, never expanded, made or loaded.
    if (!build_descriptor_intact())
        payload_header_error();
    // The launcher is always the parent: the application runs in a process
    // whose image lies in the run folder (the child host or the program).
    prepare_parent_environment();
    if (cached_run())
        compute_cached_directory(shared_run.target_directory);
    else
        compute_target_directory(shared_run.target_directory);
    return run_parent(&shared_run, argument_count, argument_vector);
}
