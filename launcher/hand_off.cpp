// The hand-off in the child: the application library is loaded from the
// target directory, its dependencies looked for only beside it, in the target
// directory and in the system directory, and its run_code called. The
// application's own loads by bare name and its delay-loaded imports search
// the same folders.
#include "launcher/hand_off.h"

#include <windows.h>

#include "diagnostics/failure.h"

int32_t run_application_library(const wchar_t *target_directory, const wchar_t *application_library_path,
                                int32_t argument_count, wchar_t **argument_vector)
{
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
    run_code_function run_code = (run_code_function)(void *)GetProcAddress(module, "run_code");
    if (run_code == NULL)
        fail(FAILURE_ENTRY_POINT);
    return run_code(argument_count, argument_vector, application_library_path);
}
