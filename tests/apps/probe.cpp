// probe.dll: an application library for the end-to-end tests. Its run_code
// treats argv[1..] as a list of commands, runs them in order and reports on
// standard output, one "key=value" line each, values in the wire form of
// tests/driver/wire_text.h. Output goes straight to the standard handles with
// WriteFile, unbuffered, so a crash or ExitProcess loses nothing.
//
//   --print-args          argc=N, then argv[I]=TEXT for every element
//   --print-env NAME      env[NAME]=VALUE, or env[NAME] unset
//   --print-library       library=PATH (the third argument of run_code)
//   --print-cwd           cwd=PATH
//   --list-dir            for every file below the library's folder, sorted:
//                         file=REL size=N fnv=HEX (64-bit FNV-1a of the bytes),
//                         and dir=REL for every folder
//   --copy-dir DEST       copy the library's folder tree into DEST: copied=N
//   --out TEXT            TEXT and a line feed on standard output
//   --err TEXT            TEXT and a line feed on standard error
//   --sleep MS            Sleep(MS)
//   --touch PATH          create an empty file (tells a watcher "running")
//   --wait-file PATH MS   wait up to MS ms until PATH exists: waited=0|1
//   --move SRC DST        MoveFileExW with REPLACE_EXISTING: move=ok|error N
//   --spawn CMDLINE       start CMDLINE with this process's standard handles
//                         and inheritable handles, wait for it:
//                         spawn_exit=0x%08x, or spawn_error=N
//   --format-message N    message=TEXT from FormatMessageW for code N
//   --exit N              stop and return N from run_code (decimal or 0x hex)
//   --exit-process N      ExitProcess(N) at once
//   --crash               write through a null pointer
//
// With no --exit, run_code returns 0 after the last command. An unknown
// command prints "probe: unknown command" on standard error and returns 99.
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/driver/wire_text.h"

static void write_handle(DWORD which, const std::string &text)
{
    HANDLE handle = GetStdHandle(which);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

static void report(const std::string &key, const std::wstring &value)
{
    write_handle(STD_OUTPUT_HANDLE, key + "=" + wire::encode(value) + "\n");
}

static void report_text(const std::string &line)
{
    write_handle(STD_OUTPUT_HANDLE, line + "\n");
}

static std::string hex_digits(uint64_t value, int digits)
{
    static const char names[] = "0123456789abcdef";
    std::string text(digits, '0');
    for (int i = digits - 1; i >= 0; i--, value >>= 4)
        text[i] = names[value & 15];
    return text;
}

static std::string hex32(uint32_t value)
{
    return "0x" + hex_digits(value, 8);
}

static uint32_t parse_code(const wchar_t *text)
{
    // Accepts negative decimals too: "-1" is 0xFFFFFFFF.
    if (text[0] == L'-')
        return static_cast<uint32_t>(-static_cast<int64_t>(wcstoull(text + 1, NULL, 0)));
    return static_cast<uint32_t>(wcstoull(text, NULL, 0));
}

static std::wstring folder_of(const std::wstring &path)
{
    size_t cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

struct tree_item {
    std::wstring relative;
    bool is_dir;
    uint64_t size;
};

static void walk(const std::wstring &root, const std::wstring &relative, std::vector<tree_item> *items)
{
    std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        std::wstring child = relative.empty() ? name : relative + L"\\" + name;
        bool is_dir = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        items->push_back({child, is_dir, size});
        if (is_dir)
            walk(root, child, items);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

static uint64_t fnv1a_of_file(const std::wstring &path)
{
    uint64_t hash = 14695981039346656037ull;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    static unsigned char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        for (DWORD i = 0; i < got; i++)
            hash = (hash ^ buffer[i]) * 1099511628211ull;
    CloseHandle(file);
    return hash;
}

static void list_dir(const std::wstring &root)
{
    std::vector<tree_item> items;
    walk(root, L"", &items);
    std::sort(items.begin(), items.end(), [](const tree_item &a, const tree_item &b) { return a.relative < b.relative; });
    for (const auto &item : items) {
        if (item.is_dir) {
            report("dir", item.relative);
            continue;
        }
        uint64_t hash = fnv1a_of_file(root + L"\\" + item.relative);
        report_text("file=" + wire::encode(item.relative) + " size=" + std::to_string(item.size) +
                    " fnv=" + hex_digits(hash, 16));
    }
}

static void copy_dir(const std::wstring &root, const std::wstring &destination)
{
    std::vector<tree_item> items;
    walk(root, L"", &items);
    CreateDirectoryW(destination.c_str(), NULL);
    int copied = 0;
    for (const auto &item : items) {
        std::wstring target = destination + L"\\" + item.relative;
        if (item.is_dir)
            CreateDirectoryW(target.c_str(), NULL);
        else if (CopyFileW((root + L"\\" + item.relative).c_str(), target.c_str(), FALSE))
            copied++;
        else
            report_text("copy_error=" + wire::encode(item.relative) + " " + std::to_string(GetLastError()));
    }
    report_text("copied=" + std::to_string(copied));
}

static void spawn(const std::wstring &command_line)
{
    std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
    buffer.push_back(0);
    // The new process writes where the application writes, as the launcher
    // passes its handles on to its child.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(NULL, buffer.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        report_text("spawn_error=" + std::to_string(GetLastError()));
        return;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    report_text("spawn_exit=" + hex32(code));
}

static void format_message(DWORD code)
{
    wchar_t *text = NULL;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, code, 0, reinterpret_cast<wchar_t *>(&text), 0, NULL);
    if (length == 0 || text == NULL)
        report_text("message unknown");
    else
        report("message", std::wstring(text, length));
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    for (int i = 1; i < argc; i++) {
        std::wstring command = argv[i];
        // Number of values the command takes after it.
        int needs = 0;
        if (command == L"--print-env" || command == L"--copy-dir" || command == L"--out" || command == L"--err" ||
            command == L"--sleep" || command == L"--touch" || command == L"--spawn" || command == L"--exit" ||
            command == L"--exit-process" || command == L"--format-message")
            needs = 1;
        else if (command == L"--wait-file" || command == L"--move")
            needs = 2;
        if (i + needs >= argc) {
            write_handle(STD_ERROR_HANDLE, "probe: missing value for " + wire::encode(command) + "\n");
            return 99;
        }
        const wchar_t *value = needs >= 1 ? argv[i + 1] : NULL;
        const wchar_t *second = needs >= 2 ? argv[i + 2] : NULL;
        i += needs;

        if (command == L"--print-args") {
            report_text("argc=" + std::to_string(argc));
            for (int k = 0; k < argc; k++)
                report("argv[" + std::to_string(k) + "]", argv[k]);
        } else if (command == L"--print-env") {
            std::string key = "env[" + wire::encode(value) + "]";
            DWORD length = GetEnvironmentVariableW(value, NULL, 0);
            if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                report_text(key + " unset");
            } else {
                std::vector<wchar_t> text(length + 1, 0);
                DWORD got = GetEnvironmentVariableW(value, text.data(), length + 1);
                report(key, std::wstring(text.data(), got));
            }
        } else if (command == L"--print-library") {
            report("library", library_path);
        } else if (command == L"--print-cwd") {
            wchar_t cwd[4096];
            DWORD got = GetCurrentDirectoryW(4096, cwd);
            report("cwd", std::wstring(cwd, got < 4096 ? got : 0));
        } else if (command == L"--list-dir") {
            list_dir(folder_of(library_path));
        } else if (command == L"--copy-dir") {
            copy_dir(folder_of(library_path), value);
        } else if (command == L"--out") {
            write_handle(STD_OUTPUT_HANDLE, wire::utf16_to_wtf8(std::u16string(value, value + wcslen(value))) + "\n");
        } else if (command == L"--err") {
            write_handle(STD_ERROR_HANDLE, wire::utf16_to_wtf8(std::u16string(value, value + wcslen(value))) + "\n");
        } else if (command == L"--sleep") {
            Sleep(parse_code(value));
        } else if (command == L"--touch") {
            HANDLE file = CreateFileW(value, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
        } else if (command == L"--wait-file") {
            DWORD limit = parse_code(second), waited = 0;
            while (GetFileAttributesW(value) == INVALID_FILE_ATTRIBUTES && waited < limit) {
                Sleep(20);
                waited += 20;
            }
            report_text(GetFileAttributesW(value) != INVALID_FILE_ATTRIBUTES ? "waited=1" : "waited=0");
        } else if (command == L"--move") {
            if (MoveFileExW(value, second, MOVEFILE_REPLACE_EXISTING))
                report_text("move=ok");
            else
                report_text("move=error " + std::to_string(GetLastError()));
        } else if (command == L"--spawn") {
            spawn(value);
        } else if (command == L"--format-message") {
            format_message(parse_code(value));
        } else if (command == L"--exit") {
            return static_cast<int>(parse_code(value));
        } else if (command == L"--exit-process") {
            ExitProcess(parse_code(value));
        } else if (command == L"--crash") {
            // Through a volatile pointer, so the compiler cannot turn the
            // store into a trap instruction: the status is an access violation.
            int *volatile nowhere = nullptr;
            *nowhere = 1;
        } else {
            write_handle(STD_ERROR_HANDLE, "probe: unknown command " + wire::encode(command) + "\n");
            return 99;
        }
    }
    return 0;
}
