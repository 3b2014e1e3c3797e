// helper2.dll: a library that an application loads by its bare name, built
// twice from this file with a different HELPER_MARKER: the copy a payload
// carries ("carried") and the copy a hostile user puts beside the launcher
// or into a folder that a run would take for its own ("PLANTED"). Either
// shows that it was loaded by itself, whoever loaded it and however:
//   on process attach   attached=MARKER on standard output
//   helper_marker()     returns MARKER (for a caller that asks, by name or
//                       through a delay-loaded import)
//   run_code            run_code=MARKER, returns 0x0BAD (taken for an
//                       application library)
#include <windows.h>

#include <string.h>

#ifndef HELPER_MARKER
#error "HELPER_MARKER names the copy"
#endif

static void say(const char *key)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == NULL || out == INVALID_HANDLE_VALUE)
        return;
    char line[128];
    size_t length = strlen(key);
    memcpy(line, key, length);
    memcpy(line + length, HELPER_MARKER "\n", sizeof HELPER_MARKER + 1);
    DWORD written = 0;
    WriteFile(out, line, static_cast<DWORD>(length + sizeof HELPER_MARKER), &written, NULL);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        say("attached=");
    return TRUE;
}

extern "C" __declspec(dllexport) const char *helper_marker(void) { return HELPER_MARKER; }

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    (void)argc;
    (void)argv;
    (void)library_path;
    say("run_code=");
    return 0x0BAD;
}
