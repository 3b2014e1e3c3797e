// reliability_app.dll: application library of the reliability end-to-end
// tests. Its run_code runs argv[1..] as commands, in order, and reports on
// standard output, one "key=value" line each, values in the wire form of
// tests/driver/wire_text.h, written unbuffered with WriteFile.
//
//   --print-library     library=PATH (the third argument of run_code)
//   --report-parent     the launcher's parent instance, named by
//                       MERVAX_ONEFILE_PARENT, as seen from here:
//                       parent_handles=N parent_committed=BYTES
//                       parent_working_set=BYTES, or parent_error=N; the
//                       handles are counted by duplicating every handle
//                       value below 0x2000 (Wine 8's GetProcessHandleCount
//                       reports 0)
//   --load-beside NAME  LoadLibraryW of NAME in the library's folder:
//                       loaded=1, or load_error=N
//   --deep-tree LEVELS  below the library's folder, deep\x\x\... LEVELS deep
//                       (0: as deep as the system lets a path of at most 4093
//                       units go), with a file in the deepest folder:
//                       deep_levels=N deep_units=L
//   --exists REL        exists=1 or exists=0 for REL in the library's folder
//   --touch PATH        create an empty file at PATH
//   --wait-file PATH MS wait up to MS ms until PATH exists: waited=1, or
//                       waited=0
//
// In the values of --start, --touch and --wait-file, "{dir}" stands for the
// library's folder.
//   --start CMDLINE     start CMDLINE without waiting for it and without
//                       handing it any handle: started=PID, or start_error=N
//   --sleep MS          Sleep(MS)
//   --exit N            return N from run_code (decimal or 0x hex)
//
// run_code returns 0 after the last command; an unknown command or a missing
// value prints "reliability_app: bad command" on standard error and
// returns 99.
#include <windows.h>
#include <psapi.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/driver/wire_text.h"

// Deepest folder path that the launcher's 4096-unit buffers can still remove
// with a file in it: the file's backslash, name and terminator must fit.
static const size_t deepest_directory_units = 4096 - 3;

static void put_line(const std::string &line)
{
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

static std::wstring folder_of(const std::wstring &path)
{
    size_t cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

static void report_parent(void)
{
    wchar_t id[32];
    DWORD length = GetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", id, ARRAYSIZE(id));
    HANDLE parent = length > 0 && length < ARRAYSIZE(id)
                        ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE,
                                      wcstoul(id, NULL, 10))
                        : NULL;
    if (parent == NULL) {
        put_line("parent_error=" + std::to_string(GetLastError()));
        return;
    }
    DWORD handles = 0;
    for (ULONG_PTR value = 4; value < 0x2000; value += 4) {
        HANDLE copy = NULL;
        if (DuplicateHandle(parent, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            handles++;
            CloseHandle(copy);
        }
    }
    // PagefileUsage is the private commit charge (Wine 8 leaves PrivateUsage 0).
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    if (!GetProcessMemoryInfo(parent, &memory, sizeof memory)) {
        put_line("parent_error=" + std::to_string(GetLastError()));
    } else {
        put_line("parent_handles=" + std::to_string(handles) + " parent_committed=" +
                 std::to_string(memory.PagefileUsage) + " parent_working_set=" + std::to_string(memory.WorkingSetSize));
    }
    CloseHandle(parent);
}

static void deep_tree(const std::wstring &folder, size_t wanted)
{
    std::wstring path = folder + L"\\tree";
    size_t levels = 0;
    if (CreateDirectoryW(path.c_str(), NULL))
        levels = 1;
    while (levels > 0 && (wanted == 0 || levels < wanted) && path.size() + 2 <= deepest_directory_units) {
        std::wstring deeper = path + L"\\x";
        if (!CreateDirectoryW(deeper.c_str(), NULL))
            break;
        path = deeper;
        levels++;
    }
    HANDLE file = CreateFileW((path + L"\\f").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    put_line("deep_levels=" + std::to_string(levels) + " deep_units=" + std::to_string(path.size()));
}

static std::wstring with_folder(std::wstring text, const std::wstring &folder)
{
    for (size_t at = text.find(L"{dir}"); at != std::wstring::npos; at = text.find(L"{dir}", at + folder.size()))
        text.replace(at, 5, folder);
    return text;
}

static void start(const std::wstring &command_line)
{
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        put_line("start_error=" + std::to_string(GetLastError()));
        return;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    put_line("started=" + std::to_string(process.dwProcessId));
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    const std::wstring folder = folder_of(library_path);
    for (int i = 1; i < argc; i++) {
        std::wstring command = argv[i];
        int values = command == L"--load-beside" || command == L"--start" || command == L"--sleep" ||
                             command == L"--exit" || command == L"--deep-tree" || command == L"--exists" ||
                             command == L"--touch"
                         ? 1
                     : command == L"--wait-file" ? 2
                                                 : 0;
        if (i + values >= argc)
            command.clear();
        const wchar_t *value = values >= 1 && i + 1 < argc ? argv[i + 1] : NULL;
        const wchar_t *second = values >= 2 && i + 2 < argc ? argv[i + 2] : NULL;
        i += values;

        if (command == L"--print-library") {
            put_line("library=" + wire::encode(library_path));
        } else if (command == L"--report-parent") {
            report_parent();
        } else if (command == L"--load-beside") {
            if (LoadLibraryW((folder + L"\\" + value).c_str()) != NULL)
                put_line("loaded=1");
            else
                put_line("load_error=" + std::to_string(GetLastError()));
        } else if (command == L"--deep-tree") {
            deep_tree(folder, wcstoul(value, NULL, 10));
        } else if (command == L"--exists") {
            put_line(GetFileAttributesW((folder + L"\\" + value).c_str()) != INVALID_FILE_ATTRIBUTES ? "exists=1"
                                                                                                   : "exists=0");
        } else if (command == L"--touch") {
            std::wstring path = with_folder(value, folder);
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
        } else if (command == L"--wait-file") {
            std::wstring path = with_folder(value, folder);
            DWORD limit = wcstoul(second, NULL, 10), waited = 0;
            while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && waited < limit) {
                Sleep(10);
                waited += 10;
            }
            put_line(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? "waited=1" : "waited=0");
        } else if (command == L"--start") {
            start(with_folder(value, folder));
        } else if (command == L"--sleep") {
            Sleep(static_cast<DWORD>(wcstoul(value, NULL, 0)));
        } else if (command == L"--exit") {
            return static_cast<int>(wcstoul(value, NULL, 0));
        } else {
            std::string text = "reliability_app: bad command\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, NULL);
            return 99;
        }
    }
    return 0;
}
