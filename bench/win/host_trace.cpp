// The traced child host's stamps: linked into a second host, which the
// traced launcher carries in place of the plain one, it marks the moment
// the host's start-up reaches its entry, as the traced launcher marks its
// own (trace.cpp), and both ends of its wait for the parent's go (the one
// wait through the system-call table's WaitForMultipleObjects). Outside the
// benchmark (no record) it does nothing.
#include <stdint.h>
#include <windows.h>

#include "bench/win/stamps.h"
#include "platform/system_calls.h"

static bench_stamps *stamps;

static DWORD WINAPI timed_WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL all, DWORD milliseconds)
{
    stamps->child_wait_start = bench_now();
    DWORD result = system_call_defaults.WaitForMultipleObjects(count, handles, all, milliseconds);
    stamps->child_wait_end = bench_now();
    return result;
}

__attribute__((constructor)) static void stamp_child_start(void)
{
    int64_t entry = bench_now();
    stamps = open_bench_stamps();
    if (stamps == NULL)
        return;
    stamps->child_main = entry;
    system_calls.WaitForMultipleObjects = timed_WaitForMultipleObjects;
}
