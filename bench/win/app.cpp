// bench_app.dll: the benchmark's application library. Its run_code returns 0
// at once; on the way it stamps its entry and return into the runner's record
// and reads the memory of the child and of the parent, so that the runner can
// split the launcher's run at the hand-off.
#include <stdint.h>
#include <stdlib.h>
#include <windows.h>

#include "bench/win/stamps.h"

// The parent's process id, from the variable that the launcher sets for its
// child; 0 when it is missing or not a number.
static DWORD parent_process_id(void)
{
    wchar_t text[32];
    DWORD length = GetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", text, ARRAYSIZE(text));
    if (length == 0 || length >= ARRAYSIZE(text))
        return 0;
    wchar_t *end = NULL;
    unsigned long id = wcstoul(text, &end, 10);
    return *end == 0 ? (DWORD)id : 0;
}

extern "C" __declspec(dllexport) int32_t run_code(int32_t count, wchar_t **arguments, const wchar_t *library_path)
{
    (void)count;
    (void)arguments;
    (void)library_path;
    int64_t entry = bench_now();
    bench_stamps *stamps = open_bench_stamps();
    if (stamps == NULL)
        return 0;
    stamps->run_code_entry = entry;
    stamps->child = bench_memory_of(GetCurrentProcess());
    HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, parent_process_id());
    if (parent != NULL) {
        stamps->parent_seen = bench_memory_of(parent);
        CloseHandle(parent);
    }
    stamps->run_code_return = bench_now();
    return 0;
}
