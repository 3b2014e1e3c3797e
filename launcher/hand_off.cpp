// The hand-off in the child: the application library is loaded from the
// target directory, its dependencies looked for only beside it, in the target
// directory and in the system directory, and its run_code called. The
// application's own loads by bare name and its delay-loaded imports search
// the same folders, or, for an application packed to keep it, the system's
// standard order.
#include "launcher/hand_off.h"

#include <windows.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "payload/descriptor.h"

static int32_t call_run_code(HMODULE module, int32_t argument_count, wchar_t **argument_vector,
                             const wchar_t *application_library_path)
{
    run_code_function run_code = (run_code_function)(void *)GetProcAddress(module, "run_code");
    if (run_code == NULL)
        fail(FAILURE_ENTRY_POINT);
    return run_code(argument_count, argument_vector, application_library_path);
}

// The system's standard order, for an application packed to keep it: the
// folder of the process's image (the host's, the run folder), the run
// folder again where the current folder stood (SetDllDirectoryW), the system
// folders, the Windows folder and PATH;
// the library's own imports start in its folder, the run folder, in place
// of the process image's (LOAD_WITH_ALTERED_SEARCH_PATH). The packer allows
// it only for a launcher that runs unelevated, and the start-up left the
// process's default order as it was (library_search.h).
static HMODULE load_in_standard_order(const wchar_t *target_directory, const wchar_t *application_library_path)
{
    if (!SetDllDirectoryW(target_directory))
        fail_with_os_error(FAILURE_LOAD_LIBRARY, GetLastError());
    return LoadLibraryExW(application_library_path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

int32_t run_application_library(const wchar_t *target_directory, const wchar_t *application_library_path,
                                int32_t argument_count, wchar_t **argument_vector)
{
    if (build_options() & LAUNCHER_OPTION_STANDARD_DLL_SEARCH) {
        HMODULE module = load_in_standard_order(target_directory, application_library_path);
        if (module == NULL)
            fail_with_os_error(FAILURE_LOAD_LIBRARY, GetLastError());
        return call_run_code(module, argument_count, argument_vector, application_library_path);
    }
    AddDllDirectory(target_directory);
    // The process's default search, which the application's loads by bare
    // name and its delay-loaded imports take: the standard order looks in
    // the launcher's folder (often a downloads folder, where anyone can put
    // a DLL for an elevated launcher to run), the current folder and PATH,
    // and never in the run folder. Full paths still load what they name.
    // Rather no run than one with the standard order.
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS))
        fail_with_os_error(FAILURE_LOAD_LIBRARY, GetLastError());
    // 0xd00: never the launcher's directory, the current directory or PATH.
    HMODULE module = LoadLibraryExW(application_library_path, NULL,
                                    LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (module == NULL)
        fail_with_os_error(FAILURE_LOAD_LIBRARY, GetLastError());
    return call_run_code(module, argument_count, argument_vector, application_library_path);
}
