// The run sequence: role decision, run variables, target directory, payload
// walk, and in the parent the hand-on to the child. Owns target_directory and
// cleanup_enabled, which the console handler's thread also reads.
#include "launcher/run_sequence.h"

#include <errno.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>
#include <psapi.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "paths/environment.h"
#include "paths/own_path.h"
#include "paths/path_spec.h"
#include "paths/text.h"
#include "payload/extraction.h"

#define PARENT_IMAGE_UNITS 2048
#define PROCESS_ID_BYTES 128

wchar_t target_directory[TARGET_DIRECTORY_UNITS];
volatile unsigned char cleanup_enabled;
int run_argument_count;
wchar_t **run_argument_vector;

bool detect_child_role(void)
{
    wchar_t *value = get_environment("MERVAX_ONEFILE_PARENT");
    if (value == NULL)
        return false;
    errno = 0;
    wchar_t *end = NULL;
    long id = wcstol(value, &end, 10);
    bool parsed = errno != ERANGE && end != value && *end == 0;
    free(value);
    if (!parsed)
        return false;

    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, (DWORD)id);
    if (process == NULL)
        return false;
    wchar_t image[PARENT_IMAGE_UNITS];
    DWORD length = K32GetModuleFileNameExW(process, NULL, image, ARRAY_UNITS(image));
    bool same_executable = false;
    // A cut path is no path: it cannot name the same file.
    if (length > 0 && length < ARRAY_UNITS(image)) {
        canonicalise_path(image, ARRAY_UNITS(image), true);
        shorten_directory_part(image, ARRAY_UNITS(image));
        same_executable = wcscmp(image, own_executable_path(true)) == 0;
    }
    CloseHandle(process);
    return same_executable;
}

static void remove_run_variable(const char *name, const wchar_t *wide_name)
{
    SetEnvironmentVariableW(wide_name, NULL);
    sync_runtime_environment(name, L"");
}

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

static void compute_target_directory(void)
{
    bool expanded = expand_path_spec(target_directory, build_target_spec, ARRAY_UNITS(target_directory));
    wchar_t full_path[TARGET_DIRECTORY_UNITS];
    DWORD length = GetFullPathNameW(target_directory, ARRAY_UNITS(full_path), full_path, NULL);
    if (length == 0 || length >= ARRAY_UNITS(full_path))
        abnormal_end();
    target_directory[0] = 0;
    append_wide(target_directory, full_path, ARRAY_UNITS(target_directory));
    // Only now: a partial expansion still had to pass the full-path step.
    if (!expanded)
        fail_spec_expansion(build_target_spec);
}

static void publish_application_variables(void)
{
    wchar_t directory[OWN_PATH_UNITS] = {0};
    append_wide(directory, own_executable_path(false), ARRAY_UNITS(directory));
    wchar_t *last_backslash = wcsrchr(directory, L'\\');
    if (last_backslash != NULL)
        *last_backslash = 0;
    set_environment("MERVAX_ONEFILE_DIRECTORY", directory);
    const wchar_t *argument0 = run_argument_count > 0 && run_argument_vector != NULL && run_argument_vector[0] != NULL
                                   ? run_argument_vector[0]
                                   : L"";
    set_environment("MERVAX_ORIGINAL_ARGV0", argument0);
}

uint32_t run_sequence(void)
{
    // Later steps must see the arguments as they were at entry.
    run_argument_count = __argc;
    run_argument_vector = __wargv;
    // Takes the current directory out of the library search order.
    SetDllDirectoryW(L"");

    bool child_role = detect_child_role();
    if (!child_role)
        prepare_parent_environment();
    compute_target_directory();
    if (!child_role && !SetConsoleCtrlHandler(console_control_handler, TRUE))
        fail("Error, failed to register signal handler.");

    int32_t exit_code = 0;
    if (extract_payload(child_role, &exit_code))
        return (uint32_t)exit_code;
    // A payload without entries has no application to run.
    if (child_role)
        fail("Error, couldn't find attached data header.");

    publish_application_variables();
    return launch_child();
}
