// lifecycle.dll: application library of the lifecycle end-to-end tests, for
// what the other fixtures do not do: start launchers from inside a run, hold
// or plant things in the run's folder. It runs its own commands in order; at
// the first argument that is none of them it runs the rest as the commands
// that every fixture knows (tests/apps/app_commands.h), on the vector of
// argv[0] and that rest, and returns what they return (0 when nothing is
// left). Output as theirs: "key=value" lines, values in the wire form of
// tests/driver/wire_text.h.
//
//   --tool PATH        where lifecycle_tool.exe is (for {other} and --hold)
//   --launch NAME EXE PARENT TAIL
//                      start EXE with the command line "EXE" TAIL, with this
//                      process's standard handles and environment, except
//                      that MERVAX_ONEFILE_PARENT is, for that start only:
//                      PARENT "(keep)": unchanged; "(unset)": removed; any
//                      other text, with {parent} replaced by the current
//                      value, {parent+2^32} by that number plus 2^32 (same
//                      low 32 bits), {ended} by the id of a process of this
//                      executable that has ended (its handle still open) and
//                      {other} by the id of a running lifecycle_tool.exe.
//                      Prints launch=NAME, waits, prints launch_exit=0x%08x.
//   --hold REL MS      open REL in the library's folder (created if missing)
//                      without delete sharing and leave the handle to a
//                      lifecycle_tool.exe that keeps it until MS ms after this
//                      process has ended; it waits until the tool runs
//   --watch LOCK FILE  have a lifecycle_tool.exe write this process's exit
//                      code into FILE when it has ended; until then the tool
//                      holds LOCK in the library's folder open (as --hold), so
//                      the launcher's clean-up cannot finish before it
//   --helper-in REL MS start a lifecycle_tool.exe that sleeps MS ms with REL in
//                      the library's folder as its current directory, as a
//                      helper the application leaves running there:
//                      helper=ok, or helper_error=N
//   --readonly REL     create REL in the library's folder, read-only
//   --link REL TARGET  make REL in the library's folder a directory symbolic
//                      link to TARGET or, where the system refuses that, a
//                      junction: link=symlink|junction, link_attributes=0x%08x;
//                      or link_error=N when neither can be made
#include <windows.h>
#include <psapi.h>
#include <winioctl.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/apps/app_commands.h"

using app::hex32;
using app::put_line;

static std::wstring own_executable(void)
{
    std::vector<wchar_t> path(32768, 0);
    DWORD length = GetModuleFileNameW(NULL, path.data(), static_cast<DWORD>(path.size()));
    return std::wstring(path.data(), length);
}

// Where lifecycle_tool.exe is: --tool (for {other}, --hold and --watch).
static std::wstring tool;

struct launch_helpers {
    HANDLE ended = NULL; // kept open, so the id stays that of an ended process
    HANDLE other = NULL;
};

// A process of this executable, started suspended and ended at once.
static std::wstring ended_process_id(launch_helpers *helpers)
{
    PROCESS_INFORMATION process;
    if (!app::start_process(own_executable().c_str(), L"\"ended\"", true, CREATE_SUSPENDED, &process))
        return L"start-failed";
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    helpers->ended = process.hProcess;
    return std::to_wstring(process.dwProcessId);
}

// A running lifecycle_tool.exe, once its image path can be read: only then
// could a role decision tell its executable from the launcher's.
static std::wstring other_process_id(launch_helpers *helpers)
{
    PROCESS_INFORMATION process;
    if (tool.empty() || !app::start_process(tool.c_str(), L"\"" + tool + L"\" sleep 60000", true, CREATE_NO_WINDOW, &process))
        return L"start-failed";
    helpers->other = process.hProcess;
    // Tens of milliseconds under Wine; a minute is only a hang guard for a
    // loaded machine.
    wchar_t image[2048];
    for (int tries = 0; tries < 3000; tries++) {
        if (K32GetModuleFileNameExW(process.hProcess, NULL, image, 2048) != 0)
            break;
        Sleep(20);
    }
    return std::to_wstring(process.dwProcessId);
}

static void launch(const std::wstring &name, const std::wstring &exe, const std::wstring &parent,
                   const std::wstring &tail)
{
    put_line("launch=" + wire::encode(name));
    const wchar_t *variable = L"MERVAX_ONEFILE_PARENT";
    wchar_t saved[4096];
    DWORD saved_length = GetEnvironmentVariableW(variable, saved, 4096);
    bool had_value = saved_length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;

    launch_helpers helpers;
    if (parent == L"(unset)") {
        SetEnvironmentVariableW(variable, NULL);
    } else if (parent != L"(keep)") {
        std::wstring current = had_value ? std::wstring(saved, saved_length) : L"";
        std::wstring value = app::replace_all(parent, L"{parent+2^32}",
                                         std::to_wstring(wcstoull(current.c_str(), NULL, 10) + (1ull << 32)));
        value = app::replace_all(value, L"{parent}", current);
        if (value.find(L"{ended}") != std::wstring::npos)
            value = app::replace_all(value, L"{ended}", ended_process_id(&helpers));
        if (value.find(L"{other}") != std::wstring::npos)
            value = app::replace_all(value, L"{other}", other_process_id(&helpers));
        SetEnvironmentVariableW(variable, value.c_str());
    }

    PROCESS_INFORMATION process;
    if (app::start_process(exe.c_str(), L"\"" + exe + L"\" " + tail, true, 0, &process)) {
        put_line("launch_exit=" + hex32(app::wait_for_exit(&process)));
    } else {
        put_line("launch_error=" + std::to_string(GetLastError()));
    }

    SetEnvironmentVariableW(variable, had_value ? saved : NULL);
    if (helpers.ended != NULL)
        CloseHandle(helpers.ended);
    if (helpers.other != NULL) {
        TerminateProcess(helpers.other, 0);
        CloseHandle(helpers.other);
    }
}

// The file's handle is made inheritable and left to a lifecycle_tool.exe
// started with `arguments` and this process's handle, which keeps it past the
// end of this process: the launcher's clean-up then meets a file it cannot
// delete.
static void leave_to_tool(const char *what, const std::wstring &path, const std::wstring &arguments)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_ALWAYS, 0, NULL);
    HANDLE self = NULL;
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0);
    HANDLE ready = CreateEventW(&inherit, TRUE, FALSE, NULL);
    std::wstring command = app::replace_all(arguments, L"{handle}", std::to_wstring(reinterpret_cast<uintptr_t>(self)));
    command = app::replace_all(command, L"{ready}", std::to_wstring(reinterpret_cast<uintptr_t>(ready)));
    PROCESS_INFORMATION process;
    if (file == INVALID_HANDLE_VALUE || self == NULL || ready == NULL ||
        !app::start_process(tool.c_str(), L"\"" + tool + L"\" " + command, true, CREATE_NO_WINDOW, &process)) {
        put_line(std::string(what) + "_error=" + std::to_string(GetLastError()));
    } else {
        // This process ends only once the tool runs: the time it holds the
        // file after this process ends is then its own, not its start's,
        // which a loaded machine can stretch past the clean-up's attempts.
        // A minute is the hang guard.
        HANDLE either[2] = {ready, process.hProcess};
        if (WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0)
            put_line(std::string(what) + "=ok");
        else
            put_line(std::string(what) + "_error=not ready");
        CloseHandle(process.hProcess);
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (self != NULL)
        CloseHandle(self);
    if (ready != NULL)
        CloseHandle(ready);
}

static void make_read_only(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        put_line("readonly_error=" + std::to_string(GetLastError()));
        return;
    }
    DWORD written = 0;
    WriteFile(file, "keep", 4, &written, NULL);
    CloseHandle(file);
    put_line("readonly_attributes=" + hex32(GetFileAttributesW(path.c_str())));
}

// The mount-point form of the reparse data buffer (the system headers keep
// it in the driver kit).
struct mount_point_data {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    wchar_t names[2048];
};

static bool make_junction(const std::wstring &link, const std::wstring &target)
{
    if (!CreateDirectoryW(link.c_str(), NULL))
        return false;
    HANDLE directory = CreateFileW(link.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (directory == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    std::wstring substitute = L"\\??\\" + target, print = target;
    mount_point_data data = {};
    data.tag = IO_REPARSE_TAG_MOUNT_POINT;
    data.substitute_offset = 0;
    data.substitute_length = static_cast<WORD>(substitute.size() * 2);
    data.print_offset = static_cast<WORD>(data.substitute_length + 2);
    data.print_length = static_cast<WORD>(print.size() * 2);
    memcpy(data.names, substitute.c_str(), substitute.size() * 2);
    memcpy(data.names + substitute.size() + 1, print.c_str(), print.size() * 2);
    data.data_length = static_cast<WORD>(8 + data.print_offset + data.print_length + 2);
    DWORD returned = 0;
    bool made = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, &data, 8 + data.data_length, NULL, 0, &returned,
                                NULL) != 0;
    CloseHandle(directory);
    if (!made)
        RemoveDirectoryW(link.c_str());
    return made;
}

static void make_link(const std::wstring &link, const std::wstring &target)
{
    const DWORD is_link = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
    const char *kind = NULL;
    // Some systems report success without making anything: only the
    // attributes tell.
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        (GetFileAttributesW(link.c_str()) & is_link) == is_link)
        kind = "symlink";
    else if (RemoveDirectoryW(link.c_str()), make_junction(link, target))
        kind = "junction";
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(link.c_str());
    if (kind == NULL || attributes == INVALID_FILE_ATTRIBUTES) {
        put_line("link_error=" + std::to_string(error));
        return;
    }
    put_line(std::string("link=") + kind);
    put_line("link_attributes=" + hex32(attributes));
}

static void set_tool(app::run_state &, wchar_t **values) { tool = values[0]; }

static void readonly(app::run_state &state, wchar_t **values) { make_read_only(state.folder + L"\\" + values[0]); }

static void hold(app::run_state &state, wchar_t **values)
{
    leave_to_tool("hold", state.folder + L"\\" + values[0], L"linger {handle} {ready} " + std::wstring(values[1]));
}

static void watch(app::run_state &state, wchar_t **values)
{
    leave_to_tool("watch", state.folder + L"\\" + values[0], L"watch {handle} {ready} \"" + std::wstring(values[1]) + L"\"");
}

static void helper_in(app::run_state &state, wchar_t **values)
{
    std::wstring directory = state.folder + L"\\" + values[0];
    PROCESS_INFORMATION process;
    if (!app::start_process(tool.c_str(), L"\"" + tool + L"\" sleep " + values[1], false, CREATE_NO_WINDOW, &process,
                            false, directory.c_str())) {
        put_line("helper_error=" + std::to_string(GetLastError()));
        return;
    }
    CloseHandle(process.hProcess);
    put_line("helper=ok");
}

static void link_command(app::run_state &state, wchar_t **values) { make_link(state.folder + L"\\" + values[0], values[1]); }

static void launch_command(app::run_state &, wchar_t **values) { launch(values[0], values[1], values[2], values[3]); }

static const app::command own_commands[] = {
    {L"--tool", 1, set_tool}, {L"--readonly", 1, readonly}, {L"--hold", 2, hold},
    {L"--watch", 2, watch},   {L"--link", 2, link_command},        {L"--launch", 4, launch_command},
    {L"--helper-in", 2, helper_in},
};

// The rest of the vector, from the first argument that is no command of
// this library, runs as the shared commands with argv[0] in front.
static int run_the_rest(app::run_state &state, int first)
{
    std::vector<wchar_t *> rest{state.argv[0]};
    rest.insert(rest.end(), state.argv + first, state.argv + state.argc);
    rest.push_back(NULL);
    return app::run_commands("lifecycle", static_cast<int>(rest.size() - 1), rest.data(), state.library_path);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    return app::run_commands("lifecycle", argc, argv, library_path, app::table_of(own_commands), run_the_rest);
}
