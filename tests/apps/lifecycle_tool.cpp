// lifecycle_tool.exe: Windows-side helper of the lifecycle end-to-end tests,
// for what the host cannot compute itself. Output: "key=value" lines in the
// wire form of tests/driver/wire_text.h.
//
//   split FILE          every line of FILE (wire text) split by the system's
//                       CommandLineToArgvW: line=I, then argv[K]=TEXT
//   short PATH          short=TEXT, the short form GetShortPathNameW gives
//   linger HANDLE READY MS
//                       set the inherited event READY, wait until the process
//                       behind the inherited handle HANDLE (decimal values)
//                       has ended, then sleep MS: whatever else this process
//                       inherited stays open until then
//   watch HANDLE READY FILE
//                       set READY, wait until the process behind HANDLE has
//                       ended, then write its exit=0x%08x into FILE
//   attributes PATH     attributes=0x%08x from GetFileAttributesW
//   sleep MS            sleep MS, then end with 0
//   swapped EXE REPLACEMENT TAIL
//                       start "EXE" TAIL suspended, with this process's
//                       standard handles, then move EXE to EXE.old and
//                       REPLACEMENT to EXE, and only then let it run:
//                       swapped=ok, and the started process's exit code is
//                       this one's; or swapped=error N and 4. The process
//                       runs the image it was started with, and whatever
//                       it starts from its own path runs the replacement.
#include <windows.h>

#include <shellapi.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/apps/app_io.h"

using app::hex32;
using app::put_line;

static int split_lines(const wchar_t *path)
{
    std::string bytes = app::read_whole_file(path).value_or("");
    size_t start = 0;
    for (int number = 0; start < bytes.size(); number++) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::wstring line = wire::decode(std::string_view(bytes).substr(start, end - start));
        start = end + 1;
        put_line("line=" + std::to_string(number));
        int count = 0;
        wchar_t **elements = CommandLineToArgvW(line.c_str(), &count);
        if (elements == NULL) {
            put_line("split_error=" + std::to_string(GetLastError()));
            continue;
        }
        for (int k = 0; k < count; k++)
            put_line("argv[" + std::to_string(k) + "]=" + wire::encode(elements[k]));
        LocalFree(elements);
    }
    return 0;
}

static HANDLE inherited_handle(const wchar_t *text)
{
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(text, NULL, 10)));
}

// The starter waits for READY, so that what this process holds is released
// MS after the watched process ends however long this process took to start.
static void say_ready(const wchar_t *ready_text)
{
    SetEvent(inherited_handle(ready_text));
}

static int watch(const wchar_t *handle_text, const wchar_t *ready_text, const wchar_t *path)
{
    say_ready(ready_text);
    HANDLE process = inherited_handle(handle_text);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code))
        return 1;
    std::string text = "exit=" + hex32(code) + "\n";
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
    CloseHandle(file);
    return 0;
}

static int short_form(const wchar_t *path)
{
    DWORD size = GetShortPathNameW(path, NULL, 0);
    if (size == 0) {
        put_line("short_error=" + std::to_string(GetLastError()));
        return 1;
    }
    std::vector<wchar_t> text(size + 1, 0);
    DWORD length = GetShortPathNameW(path, text.data(), size + 1);
    put_line("short=" + wire::encode(std::wstring(text.data(), length)));
    return 0;
}

static int start_swapped(const wchar_t *exe, const wchar_t *replacement, const wchar_t *tail)
{
    PROCESS_INFORMATION process = {};
    if (!app::start_process(exe, L"\"" + std::wstring(exe) + L"\" " + tail, true, CREATE_SUSPENDED, &process, true)) {
        put_line("swapped=error " + std::to_string(GetLastError()));
        return 4;
    }
    std::wstring old = std::wstring(exe) + L".old";
    if (!MoveFileExW(exe, old.c_str(), 0) || !MoveFileExW(replacement, exe, 0)) {
        put_line("swapped=error " + std::to_string(GetLastError()));
        TerminateProcess(process.hProcess, 4);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return 4;
    }
    put_line("swapped=ok");
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return static_cast<int>(app::wait_for_exit(&process));
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && wcscmp(argv[1], L"split") == 0)
        return split_lines(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"short") == 0)
        return short_form(argv[2]);
    if (argc == 3 && wcscmp(argv[1], L"attributes") == 0) {
        put_line("attributes=" + hex32(GetFileAttributesW(argv[2])));
        return 0;
    }
    if (argc == 5 && wcscmp(argv[1], L"watch") == 0)
        return watch(argv[2], argv[3], argv[4]);
    if (argc == 5 && wcscmp(argv[1], L"linger") == 0) {
        say_ready(argv[3]);
        WaitForSingleObject(inherited_handle(argv[2]), INFINITE);
        Sleep(wcstoul(argv[4], NULL, 10));
        return 0;
    }
    if (argc == 3 && wcscmp(argv[1], L"sleep") == 0) {
        Sleep(wcstoul(argv[2], NULL, 10));
        return 0;
    }
    if (argc == 5 && wcscmp(argv[1], L"swapped") == 0)
        return start_swapped(argv[2], argv[3], argv[4]);
    put_line("usage: lifecycle_tool split FILE | short PATH | linger HANDLE READY MS | watch HANDLE READY FILE | "
             "attributes PATH | sleep MS | swapped EXE REPLACEMENT TAIL");
    return 4;
}
