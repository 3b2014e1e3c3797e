// A fixture application library's commands as a program: linked with the
// library's source (probe.cpp, lifecycle.cpp), so that the same commands run
// in a program that the launcher packs with --program. run_code gets the
// program's own path where a library gets its own.
#include <windows.h>

extern "C" int run_code(int argc, wchar_t **argv, const wchar_t *library_path);

int wmain(int argc, wchar_t **argv)
{
    static wchar_t self[32768];
    DWORD length = GetModuleFileNameW(NULL, self, 32768);
    if (length == 0 || length >= 32768)
        return 98;
    return run_code(argc, argv, self);
}
