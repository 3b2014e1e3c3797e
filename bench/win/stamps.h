// The record that the benchmark's runner shares with every program it starts:
// one named page of memory, zeroed before each run, into which the
// application library, the traced launcher and the floor programs put their
// time stamps (QueryPerformanceCounter ticks, one clock for all processes of a
// machine) and memory figures. A stamp is a store into that page: taking one
// costs no system call, so it does not move the next.
#pragma once

#include <stdint.h>
#include <windows.h>
#include <psapi.h>

// Environment variable that names the mapping; the runner sets it, everyone
// else only reads it.
#define BENCH_STAMPS_VARIABLE L"MERVAX_BENCH_STAMPS"
// Raised whenever a field is added, moved or changes its meaning.
#define BENCH_STAMPS_LAYOUT 6u
// Longest mapping name, terminator included ("Local\mervax-bench-" and a
// process id of at most 10 digits fit with room to spare).
#define BENCH_STAMPS_NAME_UNITS 64

// How many marks a traced launcher may set (see bench_mark in trace.cpp).
#define BENCH_MARKS 12

struct bench_memory {
    uint64_t private_bytes;      // PagefileUsage: private (anonymous) memory now
    uint64_t peak_working_set;   // PeakWorkingSetSize
};

struct bench_stamps {
    uint32_t layout; // BENCH_STAMPS_LAYOUT, written by the runner

    // The application library, in the child: run_code's first and last act.
    int64_t run_code_entry;
    int64_t run_code_return;
    bench_memory child;          // the child at run_code's entry
    bench_memory parent_seen;    // the parent at the same moment, seen from the child

    // The traced launcher (the same launcher, its calls timed), parent role
    // unless named otherwise.
    int64_t parent_main;         // the start-up runs the constructors, right before wWinMain
    int64_t walk_start;          // decompression context created
    int64_t walk_end;            // decompression context about to be freed
    int64_t launch_call;         // CreateProcessW called
    int64_t launch_return;       // CreateProcessW returned
    int64_t wait_return;         // the wait for the child returned
    int64_t parent_main_return;  // exit begun, right after wWinMain returned
    int64_t child_main;          // the same moment as parent_main, in the child
    int64_t decode_ticks;        // inside ZSTD_decompressStream and ZSTD_freeDCtx
    int64_t write_ticks;         // inside the folder and file creations, WriteFile, CloseHandle before the wait
    int64_t removal_ticks;       // inside the attribute, search, delete and remove calls after the wait
    int64_t sleep_ticks;         // inside Sleep after the wait (the removal's retry pauses)
    int64_t probe_ticks;         // the traced launcher's own measuring (memory query), to be taken out
    uint32_t decode_calls;
    uint32_t write_calls;
    uint32_t removal_calls;
    uint32_t sleep_calls;
    int64_t go_given;            // the go that lets a waiting child host load the application
    int64_t child_wait_start;    // the child host begins to wait for the go
    int64_t child_wait_end;      // its wait returned
    int64_t decode_after_launch_ticks; // the part of decode_ticks after CreateProcessW returned
    int64_t write_after_launch_ticks;  // the part of write_ticks after CreateProcessW returned
    bench_memory walk;           // the parent at the walk's end, decoder still allocated
    uint64_t decoder_bytes;      // ZSTD_sizeof_DCtx at the walk's end: window and buffers
    uint64_t payload_bytes;      // the launcher's payload_block_size

    // The floor programs.
    int64_t floor_ticks[2];      // decode: decoding; write: writing, deleting
    uint64_t floor_bytes;        // bytes decoded or written
    uint64_t floor_decoder_bytes;
    bench_memory floor_memory;   // at the end of the floor's work

    // Marks set through bench_mark by a launcher built with extra stamps
    // while a span is being taken apart; zero when nothing set them.
    int64_t marks[BENCH_MARKS];
};

// Opens the runner's record, or returns null when the program runs outside
// the benchmark. The mapping handle is kept open for the life of the process
// (the view needs it only until MapViewOfFile, but closing it would be one more
// call inside the measured span of the traced launcher).
static inline bench_stamps *open_bench_stamps(void)
{
    wchar_t name[BENCH_STAMPS_NAME_UNITS];
    DWORD length = GetEnvironmentVariableW(BENCH_STAMPS_VARIABLE, name, BENCH_STAMPS_NAME_UNITS);
    if (length == 0 || length >= BENCH_STAMPS_NAME_UNITS)
        return NULL;
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
    if (mapping == NULL)
        return NULL;
    bench_stamps *stamps = (bench_stamps *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(bench_stamps));
    if (stamps == NULL || stamps->layout != BENCH_STAMPS_LAYOUT)
        return NULL;
    return stamps;
}

static inline int64_t bench_now(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Private bytes and peak working set of a process. Under Wine, PagefileUsage
// is the resident anonymous memory of the Unix process and PrivateUsage is
// not filled, so PagefileUsage is the figure that means "private" on both.
static inline bench_memory bench_memory_of(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS counters;
    ZeroMemory(&counters, sizeof counters);
    counters.cb = sizeof counters;
    bench_memory memory = {0, 0};
    if (K32GetProcessMemoryInfo(process, &counters, sizeof counters)) {
        memory.private_bytes = counters.PagefileUsage;
        memory.peak_working_set = counters.PeakWorkingSetSize;
    }
    return memory;
}
