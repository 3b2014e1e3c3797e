// delayed.dll: an application library that imports helper2.dll
// (tests/apps/helper.cpp) delay-loaded, so the system looks for it only at
// the first call, by its bare name, with the process's default search. Its
// own command, then the ones every fixture knows (app_commands.h):
//   --call-delayed   calls helper_marker through the import: delayed=TEXT,
//                    then delayed_from=PATH of the helper2.dll it came from.
//                    A helper2.dll that cannot be found ends the process
//                    with the delay-load helper's exception.
#include <windows.h>

#include "tests/apps/app_commands.h"

extern "C" __declspec(dllimport) const char *helper_marker(void);

static void call_delayed(app::run_state &, wchar_t **)
{
    app::put_line(std::string("delayed=") + helper_marker());
    HMODULE helper = GetModuleHandleW(L"helper2.dll");
    wchar_t path[4096];
    DWORD length = helper == NULL ? 0 : GetModuleFileNameW(helper, path, 4096);
    app::report("delayed_from", std::wstring(path, length < 4096 ? length : 0));
}

static const app::command own_commands[] = {{L"--call-delayed", 0, call_delayed}};

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    return app::run_commands("delayed", argc, argv, library_path, app::table_of(own_commands));
}
