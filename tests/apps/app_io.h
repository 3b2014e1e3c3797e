// Windows-side helpers of the test programs (the fixture applications, their
// tools and the driver): unbuffered output lines, numbers as the tests write
// them, whole files, folders of a path, and starting a process. Header-only,
// so that every program, whichever tree builds it, takes it as it is.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/driver/wire_text.h"

namespace app {

// Straight to the handle with WriteFile, unbuffered, so that a crash or
// ExitProcess loses nothing already said.
inline void write_handle(DWORD which, const std::string &text)
{
    HANDLE handle = GetStdHandle(which);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

inline void put_line(const std::string &line) { write_handle(STD_OUTPUT_HANDLE, line + "\n"); }
inline void put_error(const std::string &line) { write_handle(STD_ERROR_HANDLE, line + "\n"); }
// "key=value" with the value in wire form.
inline void report(const std::string &key, const std::wstring &value) { put_line(key + "=" + wire::encode(value)); }

inline std::string hex_digits(uint64_t value, int digits)
{
    static const char names[] = "0123456789abcdef";
    std::string text(static_cast<size_t>(digits), '0');
    for (size_t i = text.size(); i-- > 0; value >>= 4)
        text[i] = names[value & 15];
    return text;
}

inline std::string hex32(uint32_t value) { return "0x" + hex_digits(value, 8); }

// A number as the tests give it: decimal, 0x hex, or negative ("-1" is
// 0xFFFFFFFF).
inline uint32_t parse_code(const wchar_t *text)
{
    if (text[0] == L'-')
        return static_cast<uint32_t>(-static_cast<int64_t>(wcstoull(text + 1, NULL, 0)));
    return static_cast<uint32_t>(wcstoull(text, NULL, 0));
}

inline std::wstring folder_of(const std::wstring &path)
{
    size_t cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

inline std::wstring replace_all(std::wstring text, const std::wstring &key, const std::wstring &value)
{
    for (size_t at = text.find(key); at != std::wstring::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// A file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> read_whole_file(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

// Starts command_line (application: the program, or NULL to let the command
// line name it). With_handles: the new process gets this process's standard
// handles and inherits its inheritable handles, as a launcher's child does;
// without, it gets nothing. The thread handle is closed unless keep_thread
// is set (to resume a process started suspended); the caller owns
// process->hProcess, and then process->hThread.
inline bool start_process(const wchar_t *application, const std::wstring &command_line, bool with_handles,
                          DWORD flags, PROCESS_INFORMATION *process, bool keep_thread = false,
                          const wchar_t *directory = NULL)
{
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (with_handles) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    *process = {};
    if (!CreateProcessW(application, line.data(), NULL, NULL, with_handles ? TRUE : FALSE, flags, NULL, directory,
                        &startup, process))
        return false;
    if (!keep_thread)
        CloseHandle(process->hThread);
    return true;
}

// Waits for a process started above and closes its handle: its exit code.
inline DWORD wait_for_exit(PROCESS_INFORMATION *process)
{
    WaitForSingleObject(process->hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process->hProcess, &code);
    CloseHandle(process->hProcess);
    return code;
}

} // namespace app
