// reliability_plant.dll: the library a hostile user would plant in a run's
// target directory before the run. Loading it is all it takes: on process
// attach it creates the file that MERVAX_PLANT_MARKER names, holding the
// path of the executable that loaded it. It exports nothing.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t marker[4096];
    DWORD length = GetEnvironmentVariableW(L"MERVAX_PLANT_MARKER", marker, ARRAYSIZE(marker));
    if (length == 0 || length >= ARRAYSIZE(marker))
        return TRUE;
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        char loader[4096];
        DWORD loader_length = GetModuleFileNameA(NULL, loader, sizeof loader);
        DWORD written = 0;
        WriteFile(file, loader, loader_length, &written, NULL);
        CloseHandle(file);
    }
    return TRUE;
}
