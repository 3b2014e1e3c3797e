// The traced launcher's timing: linked into a second launcher around the same
// payload block, with the linker's --wrap on the calls below, it sums the time
// the parent spends in the decoder, in the file calls of the walk and in the
// removal calls of the clean-up, stamps the moments that bound the walk, the
// child's launch and the entry point, and hands all of it to the runner's
// record when the parent's wWinMain returns. The launcher's own code is
// untouched; what the sums leave over is its own work. A process outside the
// benchmark (no record) and the child (beyond its entry stamp) only pass the
// calls on.
#include <stdint.h>
#include <windows.h>
#include <zstd.h>

#include "bench/win/stamps.h"

extern "C" const uint64_t payload_block_size; // the launcher's build-time values

namespace {

// Where the parent stands; each wrapped call counts in one phase only.
enum run_phase { before_launch, child_running, after_wait };

struct time_sum {
    int64_t ticks;
    uint32_t calls;
};

bench_stamps *stamps;
bool tracing; // the parent of a benchmark run
run_phase phase = before_launch;
time_sum decode_sum, write_sum, removal_sum, sleep_sum;

struct timed_span {
    time_sum *sum;
    int64_t start;
    explicit timed_span(time_sum *into) : sum(into), start(into != NULL ? bench_now() : 0) {}
    ~timed_span()
    {
        if (sum != NULL) {
            sum->ticks += bench_now() - start;
            sum->calls++;
        }
    }
};

time_sum *while_writing(void)
{
    return tracing && phase == before_launch ? &write_sum : NULL;
}

time_sum *while_removing(time_sum *sum)
{
    return tracing && phase == after_wait ? sum : NULL;
}

} // namespace

// Each import is reached through its import-table slot, __imp_NAME; --wrap
// sends the launcher's references to the __wrap_ slot below, and __real_
// names the original slot.
#define WRAP_IMPORT(result, name, parameters, arguments, sum)                                  \
    extern "C" result(WINAPI *__real___imp_##name) parameters;                                \
    static result WINAPI timed_##name parameters                                               \
    {                                                                                          \
        timed_span span(sum);                                                                  \
        return __real___imp_##name arguments;                                                  \
    }                                                                                          \
    extern "C" {                                                                               \
    result(WINAPI *__wrap___imp_##name) parameters = timed_##name;                             \
    }

WRAP_IMPORT(BOOL, CreateDirectoryW, (LPCWSTR path, LPSECURITY_ATTRIBUTES security), (path, security),
            while_writing())
WRAP_IMPORT(HANDLE, CreateFileW,
            (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
             DWORD attributes, HANDLE template_file),
            (path, access, share, security, disposition, attributes, template_file), while_writing())
WRAP_IMPORT(BOOL, WriteFile,
            (HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped),
            (file, bytes, count, written, overlapped), while_writing())
WRAP_IMPORT(BOOL, CloseHandle, (HANDLE handle), (handle), while_writing())
WRAP_IMPORT(DWORD, GetFileAttributesW, (LPCWSTR path), (path), while_removing(&removal_sum))
WRAP_IMPORT(HANDLE, FindFirstFileW, (LPCWSTR pattern, LPWIN32_FIND_DATAW found), (pattern, found),
            while_removing(&removal_sum))
WRAP_IMPORT(BOOL, FindNextFileW, (HANDLE search, LPWIN32_FIND_DATAW found), (search, found),
            while_removing(&removal_sum))
WRAP_IMPORT(BOOL, FindClose, (HANDLE search), (search), while_removing(&removal_sum))
WRAP_IMPORT(BOOL, DeleteFileW, (LPCWSTR path), (path), while_removing(&removal_sum))
WRAP_IMPORT(BOOL, RemoveDirectoryW, (LPCWSTR path), (path), while_removing(&removal_sum))

extern "C" void(WINAPI *__real___imp_Sleep)(DWORD milliseconds);
static void WINAPI timed_Sleep(DWORD milliseconds)
{
    timed_span span(while_removing(&sleep_sum));
    __real___imp_Sleep(milliseconds);
}
extern "C" {
void(WINAPI *__wrap___imp_Sleep)(DWORD milliseconds) = timed_Sleep;
}

extern "C" BOOL(WINAPI *__real___imp_CreateProcessW)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                                                     BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                                                     LPPROCESS_INFORMATION);
static BOOL WINAPI timed_CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                                        LPSECURITY_ATTRIBUTES thread_security, BOOL inherit, DWORD flags,
                                        LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                        LPPROCESS_INFORMATION information)
{
    if (tracing)
        stamps->launch_call = bench_now();
    BOOL started = __real___imp_CreateProcessW(application, command_line, process_security, thread_security, inherit,
                                               flags, environment, directory, startup, information);
    if (tracing) {
        stamps->launch_return = bench_now();
        phase = child_running;
    }
    return started;
}
extern "C" {
BOOL(WINAPI *__wrap___imp_CreateProcessW)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                          LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) = timed_CreateProcessW;
}

// The first wait after the launch is the wait for the child.
extern "C" DWORD(WINAPI *__real___imp_WaitForSingleObject)(HANDLE, DWORD);
static DWORD WINAPI timed_WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    DWORD result = __real___imp_WaitForSingleObject(handle, milliseconds);
    if (tracing && phase == child_running) {
        stamps->wait_return = bench_now();
        phase = after_wait;
    }
    return result;
}
extern "C" {
DWORD(WINAPI *__wrap___imp_WaitForSingleObject)(HANDLE, DWORD) = timed_WaitForSingleObject;
}

extern "C" ZSTD_DCtx *__real_ZSTD_createDCtx(void);
extern "C" ZSTD_DCtx *__wrap_ZSTD_createDCtx(void)
{
    if (tracing)
        stamps->walk_start = bench_now();
    return __real_ZSTD_createDCtx();
}

extern "C" size_t __real_ZSTD_decompressStream(ZSTD_DCtx *, ZSTD_outBuffer *, ZSTD_inBuffer *);
extern "C" size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx *context, ZSTD_outBuffer *output, ZSTD_inBuffer *input)
{
    timed_span span(tracing ? &decode_sum : NULL);
    return __real_ZSTD_decompressStream(context, output, input);
}

// The walk's end is where the parent holds the most: the decoder's window is
// full, every page of the payload has been read. Releasing the window (a
// large unmapping) is the decoder's work and counts as decoding.
extern "C" size_t __real_ZSTD_freeDCtx(ZSTD_DCtx *);
extern "C" size_t __wrap_ZSTD_freeDCtx(ZSTD_DCtx *context)
{
    if (tracing) {
        int64_t end = bench_now();
        stamps->walk_end = end;
        stamps->decoder_bytes = ZSTD_sizeof_DCtx(context);
        stamps->payload_bytes = payload_block_size;
        stamps->walk = bench_memory_of(GetCurrentProcess());
        stamps->probe_ticks += bench_now() - end;
    }
    timed_span span(tracing ? &decode_sum : NULL);
    return __real_ZSTD_freeDCtx(context);
}

extern "C" int WINAPI __real_wWinMain(HINSTANCE, HINSTANCE, PWSTR, int);
extern "C" int WINAPI __wrap_wWinMain(HINSTANCE instance, HINSTANCE previous_instance, PWSTR command_line_tail,
                                      int show_state)
{
    int64_t entry = bench_now();
    stamps = open_bench_stamps();
    // The runner starts the parent without the variable; the child inherits it.
    bool child = GetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", NULL, 0) != 0;
    if (stamps != NULL) {
        if (child) {
            stamps->child_main = entry;
        } else {
            stamps->parent_main = entry;
            tracing = true;
        }
    }
    int result = __real_wWinMain(instance, previous_instance, command_line_tail, show_state);
    if (tracing) {
        stamps->decode_ticks = decode_sum.ticks;
        stamps->decode_calls = decode_sum.calls;
        stamps->write_ticks = write_sum.ticks;
        stamps->write_calls = write_sum.calls;
        stamps->removal_ticks = removal_sum.ticks;
        stamps->removal_calls = removal_sum.calls;
        stamps->sleep_ticks = sleep_sum.ticks;
        stamps->sleep_calls = sleep_sum.calls;
        stamps->parent_main_return = bench_now();
    }
    return result;
}
