// The system-call wrappers of call_watch.h. They keep their books under one
// critical section, call the system's function outside it, and leave the
// thread's last-error value as the system's call left it, since the launcher
// reads it right after some of these calls.
#include "tests/stress/call_watch.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/system_calls.h"

namespace {

// The wrappers call through this table and not through system_calls, whose entries point back at
// them once install_call_watch has run; going through system_calls would recurse without end.
const system_call_table &real = system_call_defaults;

CRITICAL_SECTION books;
// Holds the process handles from CreateProcessW and the duplicates made of them in this process.
// Other handles pass through the wrappers unlisted. Each push goes with created++ and each erase
// with closed++, so the size equals created minus closed since the last reset.
std::vector<HANDLE> live_handles;
handle_census census;
DWORD newest_process_id;
volatile unsigned jitter_limit;
volatile LONG jitter_counter;

bool recording_directories;
std::wstring directory_prefix;
std::vector<directory_call> directory_calls;

struct books_lock {
    books_lock() { EnterCriticalSection(&books); }
    ~books_lock() { LeaveCriticalSection(&books); }
};

// The caller must hold the books lock, since another thread may be changing the vector.
bool is_live(HANDLE handle)
{
    return std::find(live_handles.begin(), live_handles.end(), handle) != live_handles.end();
}

// Takes the lock itself. Only the first fault's text is kept; later ones just raise the count.
void note_invalid_use(const char *call, HANDLE handle)
{
    books_lock lock;
    if (census.invalid_uses++ == 0) {
        char text[96];
        snprintf(text, sizeof text, "%s(%p) met a handle that was not open", call, handle);
        census.first_fault = text;
    }
}

// A few yields, more or fewer from call to call.
void jitter(HANDLE handle)
{
    unsigned limit = jitter_limit;
    if (limit == 0)
        return;
    {
        // The lock ends with this block, so the yields below don't keep other threads from the
        // books.
        books_lock lock;
        if (!is_live(handle))
            return;
    }
    // Scrambles a shared call count so that neighbouring calls yield differently. With a limit of
    // 4, count 1 gives 0x9E3645DF, which modulo 5 is 4 yields; count 2 gives 0x3C6E8BBF, which is
    // none.
    unsigned x = (unsigned)InterlockedIncrement(&jitter_counter) * 2654435761u;
    x ^= x >> 15;
    for (unsigned i = x % (limit + 1); i > 0; i--)
        SwitchToThread();
}

BOOL WINAPI wrapped_close_handle(HANDLE handle)
{
    jitter(handle);
    BOOL closed = real.CloseHandle(handle);
    DWORD error = GetLastError();
    if (!closed && error == ERROR_INVALID_HANDLE) {
        note_invalid_use("CloseHandle", handle);
    } else if (closed) {
        books_lock lock;
        // Once the real close returns, the system may give the same value to another thread, which
        // can list it before this lock is taken. Erasing a single entry leaves the newcomer's in
        // place.
        auto found = std::find(live_handles.begin(), live_handles.end(), handle);
        if (found != live_handles.end()) {
            live_handles.erase(found);
            census.closed++;
        }
    }
    SetLastError(error);
    return closed;
}

DWORD WINAPI wrapped_wait(HANDLE handle, DWORD milliseconds)
{
    jitter(handle);
    DWORD result = real.WaitForSingleObject(handle, milliseconds);
    DWORD error = GetLastError();
    if (result == WAIT_FAILED && error == ERROR_INVALID_HANDLE)
        note_invalid_use("WaitForSingleObject", handle);
    // A second pause, between the end of the wait and the caller's next step, lets other threads
    // act on the handle there. The error is already saved, as the yields and the lock may change
    // it.
    jitter(handle);
    SetLastError(error);
    return result;
}

BOOL WINAPI wrapped_terminate(HANDLE handle, UINT code)
{
    BOOL done = real.TerminateProcess(handle, code);
    DWORD error = GetLastError();
    if (!done && error == ERROR_INVALID_HANDLE)
        note_invalid_use("TerminateProcess", handle);
    SetLastError(error);
    return done;
}

BOOL WINAPI wrapped_exit_code(HANDLE handle, LPDWORD code)
{
    BOOL done = real.GetExitCodeProcess(handle, code);
    DWORD error = GetLastError();
    if (!done && error == ERROR_INVALID_HANDLE)
        note_invalid_use("GetExitCodeProcess", handle);
    SetLastError(error);
    return done;
}

BOOL WINAPI wrapped_duplicate(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                              DWORD access, BOOL inherit, DWORD options)
{
    BOOL done = real.DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
    DWORD error = GetLastError();
    if (!done && error == ERROR_INVALID_HANDLE) {
        // A duplicate placed in another process is a value in that process's handle table, so it
        // stays out of these books.
        note_invalid_use("DuplicateHandle", source);
    } else if (done && target != NULL && target_process == GetCurrentProcess()) {
        books_lock lock;
        if (is_live(source)) {
            live_handles.push_back(*target);
            census.created++;
        }
    }
    SetLastError(error);
    return done;
}

BOOL WINAPI wrapped_create_process(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                                   LPSECURITY_ATTRIBUTES thread_security, BOOL inherit, DWORD flags, LPVOID environment,
                                   LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information)
{
    BOOL started = real.CreateProcessW(application, command_line, process_security, thread_security, inherit, flags,
                                       environment, directory, startup, information);
    DWORD error = GetLastError();
    if (started) {
        books_lock lock;
        // The thread handle is not listed, so closing it leaves the closed count alone.
        live_handles.push_back(information->hProcess);
        census.created++;
        newest_process_id = information->dwProcessId;
    }
    SetLastError(error);
    return started;
}

BOOL WINAPI wrapped_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    BOOL made = real.CreateDirectoryW(path, security);
    DWORD error = GetLastError();
    {
        books_lock lock;
        // The prefix is compared case-sensitively, and an empty one matches every path. On success
        // the error is stored as 0, because the last-error value then says nothing about the call.
        if (recording_directories && wcsncmp(path, directory_prefix.c_str(), directory_prefix.size()) == 0)
            directory_calls.push_back({wcslen(path), made != 0, made ? 0 : error});
    }
    SetLastError(error);
    return made;
}

} // namespace

void install_call_watch(void)
{
    static bool installed;
    if (installed)
        return;
    installed = true;
    // Must come before the table entries change, because the wrappers enter this critical section.
    // The functions below that take the lock likewise need install_call_watch to have run first.
    InitializeCriticalSection(&books);
    system_calls.CloseHandle = wrapped_close_handle;
    system_calls.WaitForSingleObject = wrapped_wait;
    system_calls.TerminateProcess = wrapped_terminate;
    system_calls.GetExitCodeProcess = wrapped_exit_code;
    system_calls.DuplicateHandle = wrapped_duplicate;
    system_calls.CreateProcessW = wrapped_create_process;
    system_calls.CreateDirectoryW = wrapped_create_directory;
}

handle_census take_handle_census(void)
{
    books_lock lock;
    handle_census copy = census;
    // The live count is filled in only here, in the copy; the shared census doesn't keep it up to
    // date.
    copy.live = (long)live_handles.size();
    return copy;
}

// Handles still open at a reset are forgotten: closing one later counts nothing, and jitter skips
// it.
void reset_handle_census(void)
{
    books_lock lock;
    census = handle_census();
    live_handles.clear();
}

DWORD last_started_process_id(void)
{
    books_lock lock;
    return newest_process_id;
}

// The limit is the most yields per pause; 0 turns the pauses off.
void set_handle_jitter(unsigned max_spin)
{
    jitter_limit = max_spin;
}

void record_directory_calls(const std::wstring &prefix)
{
    books_lock lock;
    directory_prefix = prefix;
    directory_calls.clear();
    recording_directories = true;
}

std::vector<directory_call> recorded_directory_calls(void)
{
    books_lock lock;
    return directory_calls;
}

// Leaves the recorded calls in place, so they can still be read until the next recording clears
// them.
void stop_recording_directory_calls(void)
{
    books_lock lock;
    recording_directories = false;
}
