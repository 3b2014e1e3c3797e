// The stress-test program's entry and shared helpers. The entry looks for a
// role first (see stress_support.h) and runs the tests only without one, so
// the instances that the tests start never see GoogleTest's arguments.
#include "tests/stress/stress_support.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <vector>

#include "build_config/build_config.h"
#include "launcher/run_state.h"
#include "paths/path_spec.h"
#include "paths/text.h"
#include "payload/directories.h"
#include "payload/extraction.h"
#include "payload/file_sink.h"
#include "payload/payload_format.h"
#include "tests/stress/call_watch.h"
#include "tests/unit/payload_builder.h"

std::string narrow(const std::wstring &text)
{
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
    if (text.empty())
        return std::string();
    // The first call only measures. As the length is passed explicitly, no terminator is counted
    // or written: a single é gives 2 bytes.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string out((size_t)bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], bytes, NULL, NULL);
    return out;
}

static std::wstring environment_text(const wchar_t *name)
{
    wchar_t value[1024];
    DWORD length = GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    // A missing variable, an empty one and one of more than 1023 characters all give an empty
    // string. For a value that does not fit, the call returns the size it needs, which must not be
    // taken as the length of what is in the buffer.
    return length == 0 || length >= ARRAYSIZE(value) ? std::wstring() : std::wstring(value, length);
}

std::wstring temp_folder(void)
{
    wchar_t path[MAX_PATH + 1];
    DWORD length = GetTempPathW(ARRAYSIZE(path), path);
    while (length > 0 && path[length - 1] == L'\\')
        length--;
    return std::wstring(path, length);
}

bool path_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write_file(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    // ASSERT_NE returns from this function only; the caller goes on unless it checks for a fatal
    // failure itself.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path) << ": error " << GetLastError();
    DWORD written = 0;
    WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(file);
}

std::string read_file(const std::wstring &path)
{
    // Sharing everything allows reading while another process still has the file open, if that
    // process shares reading. A missing file gives the same empty string as an empty one.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

void remove_test_tree(const std::wstring &root)
{
    // Depth first with an explicit list of folders still to empty.
    std::vector<std::wstring> pending{root}, folders;
    while (!pending.empty()) {
        std::wstring folder = pending.back();
        pending.pop_back();
        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            continue;
        // A junction or link is removed as itself and never searched, so the files it leads to
        // stay. DeleteFileW refuses read-only files, hence the attribute reset, and also folder
        // links, which RemoveDirectoryW then takes.
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(folder.c_str()))
                RemoveDirectoryW(folder.c_str());
            continue;
        }
        folders.push_back(folder);
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            continue;
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                pending.push_back(folder + L"\\" + name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // A folder is listed before its subfolders, so going backwards removes children first: root,
    // root\a, root\a\b go in the order b, a, root. Failures are passed over: a file that could not
    // be deleted leaves its parent folders in place.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
        RemoveDirectoryW(folder->c_str());
}

static DWORD WINAPI thread_body(void *argument)
{
    (*static_cast<const std::function<void()> *>(argument))();
    return 0;
}

void run_on_thread(size_t stack_bytes, const std::function<void()> &work)
{
    // The thread gets the address of `work`, which stays valid because this function waits for the
    // thread to end. The flag makes stack_bytes the reserved size, the limit to which the stack
    // can grow; without it, the number would set the part committed at the start.
    HANDLE thread = CreateThread(NULL, stack_bytes, thread_body, const_cast<std::function<void()> *>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    ASSERT_NE(thread, (HANDLE)NULL) << "CreateThread: error " << GetLastError();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

DWORD own_handle_count(void)
{
    // Counted by asking for every handle value in turn: Wine 8's
    // GetProcessHandleCount reports 0 whatever is open.
    DWORD count = 0, flags = 0;
    // Handle values are multiples of 4, and the query fails for one that is not open. Handles at
    // or above the limit are not counted.
    for (ULONG_PTR value = 4; value < own_handle_scan_limit; value += 4)
        if (GetHandleInformation((HANDLE)value, &flags))
            count++;
    return count;
}

SIZE_T own_committed_bytes(void)
{
    // PagefileUsage, the private commit charge: Wine 8 leaves PrivateUsage 0.
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage;
}

static HANDLE inheritable_file(const std::wstring &path)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0,
                       NULL);
}

role_result run_role(const std::wstring &role, const std::wstring &extra_name, const std::wstring &extra_value)
{
    static LONG counter;
    wchar_t stem[64];
    // The process id and the counter keep the file names apart between running instances and
    // between calls.
    swprintf(stem, ARRAYSIZE(stem), L"\\stress-role-%lu-%ld", GetCurrentProcessId(), InterlockedIncrement(&counter));
    std::wstring out_path = temp_folder() + stem + L".out", err_path = temp_folder() + stem + L".err";

    wchar_t exe[MAX_PATH * 4];
    GetModuleFileNameW(NULL, exe, ARRAYSIZE(exe));
    std::wstring line = L"\"" + std::wstring(exe) + L"\"";
    // CreateProcessW may write into the command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(0);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = NULL;
    startup.hStdOutput = inheritable_file(out_path);
    startup.hStdError = inheritable_file(err_path);
    // The child copies this process's environment when it is created, as CreateProcessW gets NULL
    // for one. The variables belong to the whole process, so two threads must not be between here
    // and their removal at once. The extra variable is removed afterwards, not set back to an
    // earlier value.
    SetEnvironmentVariableW(STRESS_ROLE_VARIABLE, role.c_str());
    if (!extra_name.empty())
        SetEnvironmentVariableW(extra_name.c_str(), extra_value.c_str());
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(exe, command.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process);
    DWORD start_error = GetLastError();
    SetEnvironmentVariableW(STRESS_ROLE_VARIABLE, NULL);
    if (!extra_name.empty())
        SetEnvironmentVariableW(extra_name.c_str(), NULL);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);

    // The exit code stays 0xFFFFFFFF when the child could not be started, and `err` then says why.
    role_result result = {0xFFFFFFFFu, "", ""};
    if (!started) {
        result.err = "CreateProcessW failed: error " + std::to_string(start_error);
        return result;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, 60000);
    // For a child still running after the 60 s wait, this gives STILL_ACTIVE (259).
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    CloseHandle(process.hProcess);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    DeleteFileW(out_path.c_str());
    DeleteFileW(err_path.c_str());
    return result;
}

// The "extract" role: the run sequence's target directory, computed from the
// run variables that the starter set, then the parent's steps up to the end
// of the walk: the fresh target directory, and a payload of one entry,
// app.dll holding the five bytes "hello", written into it.
static int extract_role(void)
{
    wchar_t target_directory[PAYLOAD_FULL_PATH_MAX_UNITS];
    if (!expand_path_spec(target_directory, build_target_spec(), ARRAY_UNITS(target_directory)))
        return 90;
    wchar_t full_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    DWORD length = GetFullPathNameW(target_directory, ARRAY_UNITS(full_path), full_path, NULL);
    // GetFullPathNameW returns 0 on failure and the needed size when the buffer is too short, so
    // both are refused. The codes 90 and 91 tell the starter which of the two path steps failed.
    if (length == 0 || length >= ARRAY_UNITS(full_path))
        return 91;
    using namespace payload_builder;
    // The function needs its namespace here because the variable `block` is already in scope in
    // its own initialiser and would hide it.
    const bytes block = payload_builder::block(record(PAYLOAD_FLAG_LAST_ENTRY, 5, u"app.dll"), raw_zstd_frame("hello"));
    payload_index index;
    open_payload(block.data(), block.size(), &index);
    HANDLE hold = create_target_directory(full_path, NULL);
    long stop = 0;
    extract_payload(&index, full_path, &file_sink, &stop);
    CloseHandle(hold);
    printf("walk finished\n");
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    std::wstring role = environment_text(STRESS_ROLE_VARIABLE);
    // The role "exit 7 250" sleeps for 250 ms and ends with code 7. Without a second number there
    // is no sleep, and without any the code is 0.
    if (role.rfind(L"exit ", 0) == 0) {
        unsigned long code = 0, sleep_ms = 0;
        swscanf(role.c_str() + 5, L"%lu %lu", &code, &sleep_ms);
        Sleep(sleep_ms);
        ExitProcess((UINT)code);
    }
    if (role == L"extract")
        return extract_role();

    // Both roles have ended by now, so the watch covers test runs only. Any other role text gets
    // here too and runs the tests.
    install_call_watch();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
