// reliability_app.dll: application library of the reliability end-to-end
// tests. Besides the commands that every fixture knows
// (tests/apps/app_commands.h) it has these:
//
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
//   --start CMDLINE     start CMDLINE ("{dir}" is the library's folder)
//                       without waiting for it and without handing it any
//                       handle: started=PID, or start_error=N
#include <windows.h>
#include <psapi.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "tests/apps/app_commands.h"

namespace {

// Deepest folder path that the launcher's 4096-unit buffers can still remove
// with a file in it: the file's backslash, name and terminator must fit.
const size_t deepest_directory_units = 4096 - 3;

void report_parent(app::run_state &, wchar_t **)
{
    wchar_t id[32];
    DWORD length = GetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", id, ARRAYSIZE(id));
    HANDLE parent = length > 0 && length < ARRAYSIZE(id)
                        ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE,
                                      wcstoul(id, NULL, 10))
                        : NULL;
    if (parent == NULL) {
        app::put_line("parent_error=" + std::to_string(GetLastError()));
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
        app::put_line("parent_error=" + std::to_string(GetLastError()));
    } else {
        app::put_line("parent_handles=" + std::to_string(handles) + " parent_committed=" +
                      std::to_string(memory.PagefileUsage) + " parent_working_set=" +
                      std::to_string(memory.WorkingSetSize));
    }
    CloseHandle(parent);
}

void load_beside(app::run_state &state, wchar_t **values)
{
    if (LoadLibraryW((state.folder + L"\\" + values[0]).c_str()) != NULL)
        app::put_line("loaded=1");
    else
        app::put_line("load_error=" + std::to_string(GetLastError()));
}

void deep_tree(app::run_state &state, wchar_t **values)
{
    size_t wanted = wcstoul(values[0], NULL, 10);
    std::wstring path = state.folder + L"\\tree";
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
    app::put_line("deep_levels=" + std::to_string(levels) + " deep_units=" + std::to_string(path.size()));
}

void exists(app::run_state &state, wchar_t **values)
{
    bool there = GetFileAttributesW((state.folder + L"\\" + values[0]).c_str()) != INVALID_FILE_ATTRIBUTES;
    app::put_line(there ? "exists=1" : "exists=0");
}

void start(app::run_state &state, wchar_t **values)
{
    PROCESS_INFORMATION process;
    if (!app::start_process(NULL, app::in_folder(state, values[0]), false, 0, &process)) {
        app::put_line("start_error=" + std::to_string(GetLastError()));
        return;
    }
    CloseHandle(process.hProcess);
    app::put_line("started=" + std::to_string(process.dwProcessId));
}

const app::command own_commands[] = {
    {L"--report-parent", 0, report_parent}, {L"--load-beside", 1, load_beside}, {L"--deep-tree", 1, deep_tree},
    {L"--exists", 1, exists},               {L"--start", 1, start},
};

} // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    return app::run_commands("reliability_app", argc, argv, library_path, app::table_of(own_commands));
}
