// The traced child host's one stamp: linked into a second host, which the
// traced launcher carries in place of the plain one, it marks the moment
// the host's start-up reaches its entry, as the traced launcher marks its
// own (trace.cpp). Outside the benchmark (no record) it does nothing.
#include <stdint.h>
#include <windows.h>

#include "bench/win/stamps.h"

__attribute__((constructor)) static void stamp_child_start(void)
{
    int64_t entry = bench_now();
    bench_stamps *stamps = open_bench_stamps();
    if (stamps != NULL)
        stamps->child_main = entry;
}
