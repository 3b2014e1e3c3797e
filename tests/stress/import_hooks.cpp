// The import-table wrappers of import_hooks.h. They keep their books under
// one critical section, call the system's function outside it, and leave
// the thread's last-error value as the system's call left it, since the
// launcher reads it right after some of these calls.
#include "tests/stress/import_hooks.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// hook() passes the wrappers through void *, so the compiler cannot check these types against the
// imported functions: signature and calling convention must match exactly.
typedef BOOL(WINAPI *close_handle_fn)(HANDLE);
typedef DWORD(WINAPI *wait_fn)(HANDLE, DWORD);
typedef BOOL(WINAPI *terminate_fn)(HANDLE, UINT);
typedef BOOL(WINAPI *exit_code_fn)(HANDLE, LPDWORD);
typedef BOOL(WINAPI *duplicate_fn)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
typedef BOOL(WINAPI *create_process_fn)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                        LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
typedef BOOL(WINAPI *create_directory_fn)(LPCWSTR, LPSECURITY_ATTRIBUTES);

// The wrappers must call through these saved addresses: a plain CloseHandle here would go through
// the patched slot and back into the wrapper.
close_handle_fn real_close_handle;
wait_fn real_wait;
terminate_fn real_terminate;
exit_code_fn real_exit_code;
duplicate_fn real_duplicate;
create_process_fn real_create_process;
create_directory_fn real_create_directory;

CRITICAL_SECTION books;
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

// The caller must hold `books`, since other threads grow and shrink the list.
bool is_live(HANDLE handle)
{
    return std::find(live_handles.begin(), live_handles.end(), handle) != live_handles.end();
}

void note_invalid_use(const char *call, HANDLE handle)
{
    books_lock lock;
    // Only the first fault since the last reset is put into words; later ones just add to the
    // count.
    if (census.invalid_uses++ == 0) {
        char text[96];
        snprintf(text, sizeof text, "%s(%p) met a handle that was not open", call, handle);
        census.first_fault = text;
    }
}

// A few yields, more or fewer from call to call.
void jitter(HANDLE handle)
{
    // Read once, so that the test for 0 and the modulo below use the same value even if
    // set_handle_jitter changes it in between.
    unsigned limit = jitter_limit;
    if (limit == 0)
        return;
    {
        // The lock ends with this block, before the yields, so a pausing thread does not keep the
        // others out of the books. Handles that are not listed, such as those of files or threads,
        // get no pause.
        books_lock lock;
        if (!is_live(handle))
            return;
    }
    // The counter gives each call a new seed, and the shift folds high bits into the low ones.
    // With a limit of 3, the first call turns counter 1 into 0x9E3645DF, and modulo 4 of that
    // gives three yields.
    unsigned x = (unsigned)InterlockedIncrement(&jitter_counter) * 2654435761u;
    x ^= x >> 15;
    for (unsigned i = x % (limit + 1); i > 0; i--)
        SwitchToThread();
}

BOOL WINAPI wrapped_close_handle(HANDLE handle)
{
    jitter(handle);
    BOOL closed = real_close_handle(handle);
    DWORD error = GetLastError();
    if (!closed && error == ERROR_INVALID_HANDLE) {
        note_invalid_use("CloseHandle", handle);
    } else if (closed) {
        books_lock lock;
        // Once the real close is done, the system may give the same value to another thread, which
        // can list it before this lock is taken. Erasing a single match leaves the newcomer's
        // entry in place. A handle that is not listed closes without being counted.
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
    DWORD result = real_wait(handle, milliseconds);
    DWORD error = GetLastError();
    if (result == WAIT_FAILED && error == ERROR_INVALID_HANDLE)
        note_invalid_use("WaitForSingleObject", handle);
    jitter(handle);
    SetLastError(error);
    return result;
}

BOOL WINAPI wrapped_terminate(HANDLE handle, UINT code)
{
    BOOL done = real_terminate(handle, code);
    DWORD error = GetLastError();
    if (!done && error == ERROR_INVALID_HANDLE)
        note_invalid_use("TerminateProcess", handle);
    SetLastError(error);
    return done;
}

BOOL WINAPI wrapped_exit_code(HANDLE handle, LPDWORD code)
{
    BOOL done = real_exit_code(handle, code);
    DWORD error = GetLastError();
    if (!done && error == ERROR_INVALID_HANDLE)
        note_invalid_use("GetExitCodeProcess", handle);
    SetLastError(error);
    return done;
}

BOOL WINAPI wrapped_duplicate(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                              DWORD access, BOOL inherit, DWORD options)
{
    BOOL done = real_duplicate(source_process, source, target_process, target, access, inherit, options);
    DWORD error = GetLastError();
    if (!done && error == ERROR_INVALID_HANDLE) {
        note_invalid_use("DuplicateHandle", source);
    } else if (done && target != NULL && target_process == GetCurrentProcess()) {
        books_lock lock;
        // Only copies of a listed process handle count, so duplicated files or events stay out. A
        // copy made into another process is not counted either, as it is not this process's to
        // close.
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
    BOOL started = real_create_process(application, command_line, process_security, thread_security, inherit, flags,
                                       environment, directory, startup, information);
    DWORD error = GetLastError();
    if (started) {
        books_lock lock;
        // Only hProcess is tracked. The caller also gets hThread, whose close passes through
        // wrapped_close_handle without changing the census.
        live_handles.push_back(information->hProcess);
        census.created++;
        newest_process_id = information->dwProcessId;
    }
    SetLastError(error);
    return started;
}

BOOL WINAPI wrapped_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    BOOL made = real_create_directory(path, security);
    DWORD error = GetLastError();
    {
        books_lock lock;
        // The comparison is case-sensitive and asks for no separator after the prefix: C:\t
        // matches both C:\t\a, recorded with length 6, and C:\temp. An empty prefix matches every
        // path.
        if (recording_directories && wcsncmp(path, directory_prefix.c_str(), directory_prefix.size()) == 0)
            directory_calls.push_back({wcslen(path), made != 0, made ? 0 : error});
    }
    SetLastError(error);
    return made;
}

template <typename T> void hook(T *real, const char *name, T wrapper)
{
    *real = reinterpret_cast<T>(replace_import(name, reinterpret_cast<void *>(wrapper)));
    if (*real == nullptr) {
        fprintf(stderr, "stress: this program does not import %s\n", name);
        ExitProcess(3);
    }
}

} // namespace

// Points each slot that imports the function by name at the replacement and returns the address
// found in the first one, or null if there is none. This redirects all calls made through the
// program's own import table, those of test code included, but not calls from other modules or
// through GetProcAddress.
void *replace_import(const char *function, void *replacement)
{
    auto *base = reinterpret_cast<unsigned char *>(GetModuleHandleW(NULL));
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    void *original = nullptr;
    for (auto *library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         library->Name != 0; library++) {
        // Two parallel arrays: `names` still leads to the import names, while the loader has
        // filled `slots` with addresses. They must advance together, so that a matching name gives
        // the slot to patch.
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + library->FirstThunk);
        for (; names->u1.AddressOfData != 0; names++, slots++) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto *by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char *>(by_name->Name), function) != 0)
                continue;
            // The import table may be read-only once the program is loaded, so the page is opened
            // for the write and then put back.
            DWORD old_protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old_protection);
            if (original == nullptr)
                original = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old_protection, &old_protection);
        }
    }
    return original;
}

void install_stress_hooks(void)
{
    static bool installed;
    // A second installation would save the wrappers as the originals, and each would then call
    // itself without end. The first must run before other threads use these functions, because a
    // slot is patched just before its original is stored.
    if (installed)
        return;
    installed = true;
    // This comes before the first hook because a wrapper may need the lock as soon as its slot is
    // patched.
    InitializeCriticalSection(&books);
    hook(&real_close_handle, "CloseHandle", wrapped_close_handle);
    hook(&real_wait, "WaitForSingleObject", wrapped_wait);
    hook(&real_terminate, "TerminateProcess", wrapped_terminate);
    hook(&real_exit_code, "GetExitCodeProcess", wrapped_exit_code);
    hook(&real_duplicate, "DuplicateHandle", wrapped_duplicate);
    hook(&real_create_process, "CreateProcessW", wrapped_create_process);
    hook(&real_create_directory, "CreateDirectoryW", wrapped_create_directory);
}

handle_census take_handle_census(void)
{
    books_lock lock;
    handle_census copy = census;
    // The stored `live` is not kept up to date; the size of the list is the count. Read under the
    // same lock, it equals created minus closed.
    copy.live = (long)live_handles.size();
    return copy;
}

void reset_handle_census(void)
{
    books_lock lock;
    census = handle_census();
    // Handles still open now drop out of the watch: neither closing nor duplicating them later is
    // counted. The newest process id is kept.
    live_handles.clear();
}

DWORD last_started_process_id(void)
{
    books_lock lock;
    return newest_process_id;
}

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

void stop_recording_directory_calls(void)
{
    books_lock lock;
    // The records stay until the next record_directory_calls, so they can still be read after
    // stopping.
    recording_directories = false;
}
