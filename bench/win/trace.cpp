// The traced launcher's timing: linked into a second launcher around the same
// payload block, it points the launcher's system-call and decoder tables at
// the timed calls below before the launcher's entry runs, sums the time the
// parent spends in the decoder, in the file calls of the walk and in the
// removal calls of the clean-up, stamps the moments that bound the walk, the
// child's launch and the run, and hands all of it to the runner's record when
// the parent's process exits. The launcher's own code is untouched; what the
// sums leave over is its own work. A process outside the benchmark (no
// record) and the child (beyond its start stamp) keep the tables as they are.
#include <stdint.h>
#include <stdlib.h>
#include <windows.h>
#include <zstd.h>

#include "bench/win/stamps.h"
#include "build_config/build_config.h"
#include "platform/decoder_calls.h"
#include "platform/system_calls.h"

namespace {

// Where the parent stands; each wrapped call counts in one phase only.
enum run_phase { before_launch, child_running, after_wait };

// The clean-up removes a long list on several threads: a sum counts the
// time during which at least one of its calls was under way, so that calls
// that overlap count once, as the floor's own time does.
struct time_sum {
    int64_t ticks;
    uint32_t calls;
    uint32_t under_way; // calls begun and not yet returned
    int64_t since;      // when the first of them began
};
SRWLOCK sums_lock = SRWLOCK_INIT;

bench_stamps *stamps;
bool tracing; // the parent of a benchmark run
run_phase phase = before_launch;
time_sum decode_sum, write_sum, removal_sum, sleep_sum;
// The decode and write sums when CreateProcessW returned: what they gain
// after it ran beside the child's start.
int64_t decode_at_launch, write_at_launch;

struct timed_span {
    time_sum *sum;
    explicit timed_span(time_sum *into) : sum(into)
    {
        if (sum == NULL)
            return;
        AcquireSRWLockExclusive(&sums_lock);
        if (sum->under_way++ == 0)
            sum->since = bench_now();
        ReleaseSRWLockExclusive(&sums_lock);
    }
    ~timed_span()
    {
        if (sum == NULL)
            return;
        AcquireSRWLockExclusive(&sums_lock);
        if (--sum->under_way == 0)
            sum->ticks += bench_now() - sum->since;
        sum->calls++;
        ReleaseSRWLockExclusive(&sums_lock);
    }
};

// The walk may go on after the launch, beside the child's start (the child
// host waits for the go): its writes count until the wait for the child.
time_sum *while_writing(void)
{
    return tracing && phase != after_wait ? &write_sum : NULL;
}

time_sum *while_removing(time_sum *sum)
{
    return tracing && phase == after_wait ? sum : NULL;
}

// Opens and closes serve the walk's files before the launch and the
// removal's checked handles after the wait.
time_sum *while_writing_or_removing(void)
{
    return phase == after_wait ? while_removing(&removal_sum) : while_writing();
}

} // namespace

// Each timed call counts its time in the sum its phase names and calls the
// system's own function.
#define TIMED_CALL(result, name, parameters, arguments, sum)                                    \
    static result WINAPI timed_##name parameters                                               \
    {                                                                                          \
        timed_span span(sum);                                                                  \
        return system_call_defaults.name arguments;                                            \
    }

TIMED_CALL(BOOL, CreateDirectoryW, (LPCWSTR path, LPSECURITY_ATTRIBUTES security), (path, security),
           while_writing())
TIMED_CALL(HANDLE, create_held_directory, (LPCWSTR path, LPSECURITY_ATTRIBUTES security), (path, security),
           while_writing())
TIMED_CALL(HANDLE, CreateFileW,
           (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
            DWORD attributes, HANDLE template_file),
           (path, access, share, security, disposition, attributes, template_file), while_writing_or_removing())
TIMED_CALL(HANDLE, create_file_below, (HANDLE directory, LPCWSTR name, size_t units), (directory, name, units),
           while_writing())
TIMED_CALL(HANDLE, open_directory_below, (HANDLE directory, LPCWSTR name, size_t units), (directory, name, units),
           while_writing())
TIMED_CALL(BOOL, WriteFile, (HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped),
           (file, bytes, count, written, overlapped), while_writing())
TIMED_CALL(BOOL, CloseHandle, (HANDLE handle), (handle), while_writing_or_removing())
TIMED_CALL(DWORD, GetFileAttributesW, (LPCWSTR path), (path), while_removing(&removal_sum))
TIMED_CALL(HANDLE, FindFirstFileW, (LPCWSTR pattern, LPWIN32_FIND_DATAW found), (pattern, found),
           while_removing(&removal_sum))
TIMED_CALL(BOOL, FindNextFileW, (HANDLE search, LPWIN32_FIND_DATAW found), (search, found),
           while_removing(&removal_sum))
TIMED_CALL(BOOL, FindClose, (HANDLE search), (search), while_removing(&removal_sum))
TIMED_CALL(BOOL, DeleteFileW, (LPCWSTR path), (path), while_removing(&removal_sum))
TIMED_CALL(BOOL, RemoveDirectoryW, (LPCWSTR path), (path), while_removing(&removal_sum))
TIMED_CALL(BOOL, SetFileInformationByHandle,
           (HANDLE file, FILE_INFO_BY_HANDLE_CLASS which, LPVOID information, DWORD size),
           (file, which, information, size), while_removing(&removal_sum))
TIMED_CALL(DWORD, GetFinalPathNameByHandleW, (HANDLE file, LPWSTR path, DWORD units, DWORD flags),
           (file, path, units, flags), while_removing(&removal_sum))

static void WINAPI timed_Sleep(DWORD milliseconds)
{
    timed_span span(while_removing(&sleep_sum));
    system_call_defaults.Sleep(milliseconds);
}

static BOOL WINAPI timed_CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                                        LPSECURITY_ATTRIBUTES thread_security, BOOL inherit, DWORD flags,
                                        LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                        LPPROCESS_INFORMATION information)
{
    stamps->launch_call = bench_now();
    BOOL started = system_call_defaults.CreateProcessW(application, command_line, process_security, thread_security,
                                                       inherit, flags, environment, directory, startup, information);
    stamps->launch_return = bench_now();
    phase = child_running;
    decode_at_launch = decode_sum.ticks;
    write_at_launch = write_sum.ticks;
    return started;
}

// The parent's go to a child host that waits for it.
static BOOL WINAPI timed_SetEvent(HANDLE event)
{
    stamps->go_given = bench_now();
    return system_call_defaults.SetEvent(event);
}

// The first wait after the launch is the wait for the child.
static DWORD WINAPI timed_WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    DWORD result = system_call_defaults.WaitForSingleObject(handle, milliseconds);
    if (phase == child_running) {
        stamps->wait_return = bench_now();
        phase = after_wait;
    }
    return result;
}

static ZSTD_DCtx *timed_createDCtx(void)
{
    stamps->walk_start = bench_now();
    return decoder_call_defaults.ZSTD_createDCtx();
}

static size_t timed_decompressStream(ZSTD_DCtx *context, ZSTD_outBuffer *output, ZSTD_inBuffer *input)
{
    timed_span span(&decode_sum);
    return decoder_call_defaults.ZSTD_decompressStream(context, output, input);
}

// The walk's end is where the parent holds the most: the decoder's window is
// full, every page of the payload has been read. Releasing the window (a
// large unmapping) is the decoder's work and counts as decoding.
static size_t timed_freeDCtx(ZSTD_DCtx *context)
{
    int64_t end = bench_now();
    stamps->walk_end = end;
    stamps->decoder_bytes = ZSTD_sizeof_DCtx(context);
    stamps->payload_bytes = payload_block_size();
    stamps->walk = bench_memory_of(GetCurrentProcess());
    stamps->probe_ticks += bench_now() - end;
    timed_span span(&decode_sum);
    return decoder_call_defaults.ZSTD_freeDCtx(context);
}

// A stamp for taking a span of the launcher apart: a launcher built with
// calls to this at the places in question (never the shipped one) sets
// marks[index] in the parent, and the runner reports each against the
// parent's start.
extern "C" void bench_mark(unsigned index)
{
    if (tracing && index < BENCH_MARKS)
        stamps->marks[index] = bench_now();
}

// The parent's run ends in exit, after the entry point returned.
static void hand_over_sums(void)
{
    stamps->decode_ticks = decode_sum.ticks;
    stamps->decode_calls = decode_sum.calls;
    stamps->write_ticks = write_sum.ticks;
    stamps->write_calls = write_sum.calls;
    if (stamps->launch_return != 0) {
        stamps->decode_after_launch_ticks = decode_sum.ticks - decode_at_launch;
        stamps->write_after_launch_ticks = write_sum.ticks - write_at_launch;
    }
    stamps->removal_ticks = removal_sum.ticks;
    stamps->removal_calls = removal_sum.calls;
    stamps->sleep_ticks = sleep_sum.ticks;
    stamps->sleep_calls = sleep_sum.calls;
    stamps->parent_main_return = bench_now();
}

// Runs with the C runtime's start-up, right before the launcher's entry.
__attribute__((constructor)) static void start_tracing(void)
{
    int64_t entry = bench_now();
    stamps = open_bench_stamps();
    if (stamps == NULL)
        return;
    // The runner starts the parent without the variable; the child inherits it.
    if (GetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", NULL, 0) != 0) {
        stamps->child_main = entry;
        return;
    }
    stamps->parent_main = entry;
    tracing = true;
    system_calls.CreateDirectoryW = timed_CreateDirectoryW;
    system_calls.create_held_directory = timed_create_held_directory;
    system_calls.CreateFileW = timed_CreateFileW;
    system_calls.WriteFile = timed_WriteFile;
    system_calls.create_file_below = timed_create_file_below;
    system_calls.open_directory_below = timed_open_directory_below;
    system_calls.CloseHandle = timed_CloseHandle;
    system_calls.GetFileAttributesW = timed_GetFileAttributesW;
    system_calls.FindFirstFileW = timed_FindFirstFileW;
    system_calls.FindNextFileW = timed_FindNextFileW;
    system_calls.FindClose = timed_FindClose;
    system_calls.DeleteFileW = timed_DeleteFileW;
    system_calls.RemoveDirectoryW = timed_RemoveDirectoryW;
    system_calls.SetFileInformationByHandle = timed_SetFileInformationByHandle;
    system_calls.GetFinalPathNameByHandleW = timed_GetFinalPathNameByHandleW;
    system_calls.Sleep = timed_Sleep;
    system_calls.CreateProcessW = timed_CreateProcessW;
    system_calls.WaitForSingleObject = timed_WaitForSingleObject;
    system_calls.SetEvent = timed_SetEvent;
    decoder_calls.ZSTD_createDCtx = timed_createDCtx;
    decoder_calls.ZSTD_decompressStream = timed_decompressStream;
    decoder_calls.ZSTD_freeDCtx = timed_freeDCtx;
    atexit(hand_over_sums);
}
