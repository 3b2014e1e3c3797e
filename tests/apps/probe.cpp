// probe.dll: the end-to-end tests' application library. It knows the
// commands that every fixture knows (tests/apps/app_commands.h) and nothing
// else.
#include <windows.h>

#include "tests/apps/app_commands.h"

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    return app::run_commands("probe", argc, argv, library_path);
}
