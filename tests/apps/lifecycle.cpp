// lifecycle.dll: application library of the lifecycle end-to-end tests, for
// what the probe cannot do: start launchers from inside a run, hold or plant
// things in the run's folder. It runs its own commands in order; at the first
// argument that is none of them it hands argv[0] and the rest of the vector to
// probe.dll, packed beside it, and returns what the probe's run_code returns
// (0 when nothing is left for the probe). Output as the probe's: "key=value"
// lines, values in the wire form of tests/driver/wire_text.h.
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
//                      process has ended
//   --watch LOCK FILE  have a lifecycle_tool.exe write this process's exit
//                      code into FILE when it has ended; until then the tool
//                      holds LOCK in the library's folder open (as --hold), so
//                      the launcher's clean-up cannot finish before it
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

#include <string>
#include <vector>

#include "tests/driver/wire_text.h"

typedef int (*run_code_function)(int, wchar_t **, const wchar_t *);

static void put_line(const std::string &line)
{
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

static std::string hex32(uint32_t value)
{
    char text[16];
    wsprintfA(text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}

static std::wstring folder_of(const std::wstring &path)
{
    size_t cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

static std::wstring own_executable(void)
{
    std::vector<wchar_t> path(32768, 0);
    DWORD length = GetModuleFileNameW(NULL, path.data(), static_cast<DWORD>(path.size()));
    return std::wstring(path.data(), length);
}

static bool start(const std::wstring &application, const std::wstring &command_line, DWORD flags,
                  PROCESS_INFORMATION *process)
{
    std::vector<wchar_t> line(command_line.begin(), command_line.end());
    line.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    *process = {};
    if (!CreateProcessW(application.c_str(), line.data(), NULL, NULL, TRUE, flags, NULL, NULL, &startup, process))
        return false;
    CloseHandle(process->hThread);
    return true;
}

static std::wstring replace_all(std::wstring text, const std::wstring &key, const std::wstring &value)
{
    for (size_t at = text.find(key); at != std::wstring::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

struct launch_helpers {
    HANDLE ended = NULL; // kept open, so the id stays that of an ended process
    HANDLE other = NULL;
};

// A process of this executable, started suspended and ended at once.
static std::wstring ended_process_id(launch_helpers *helpers)
{
    PROCESS_INFORMATION process;
    if (!start(own_executable(), L"\"ended\"", CREATE_SUSPENDED, &process))
        return L"start-failed";
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    helpers->ended = process.hProcess;
    return std::to_wstring(process.dwProcessId);
}

// A running lifecycle_tool.exe, once its image path can be read: only then
// could a role decision tell its executable from the launcher's.
static std::wstring other_process_id(const std::wstring &tool, launch_helpers *helpers)
{
    PROCESS_INFORMATION process;
    if (tool.empty() || !start(tool, L"\"" + tool + L"\" sleep 60000", CREATE_NO_WINDOW, &process))
        return L"start-failed";
    helpers->other = process.hProcess;
    wchar_t image[2048];
    for (int tries = 0; tries < 250; tries++) {
        if (K32GetModuleFileNameExW(process.hProcess, NULL, image, 2048) != 0)
            break;
        Sleep(20);
    }
    return std::to_wstring(process.dwProcessId);
}

static void launch(const std::wstring &name, const std::wstring &exe, const std::wstring &parent,
                   const std::wstring &tail, const std::wstring &tool)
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
        std::wstring value = replace_all(parent, L"{parent+2^32}",
                                         std::to_wstring(wcstoull(current.c_str(), NULL, 10) + (1ull << 32)));
        value = replace_all(value, L"{parent}", current);
        if (value.find(L"{ended}") != std::wstring::npos)
            value = replace_all(value, L"{ended}", ended_process_id(&helpers));
        if (value.find(L"{other}") != std::wstring::npos)
            value = replace_all(value, L"{other}", other_process_id(tool, &helpers));
        SetEnvironmentVariableW(variable, value.c_str());
    }

    PROCESS_INFORMATION process;
    if (start(exe, L"\"" + exe + L"\" " + tail, 0, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        put_line("launch_exit=" + hex32(code));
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
static void leave_to_tool(const char *what, const std::wstring &path, const std::wstring &tool,
                          const std::wstring &arguments)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_ALWAYS, 0, NULL);
    HANDLE self = NULL;
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0);
    std::wstring handle = std::to_wstring(reinterpret_cast<uintptr_t>(self));
    PROCESS_INFORMATION process;
    if (file == INVALID_HANDLE_VALUE || self == NULL ||
        !start(tool, L"\"" + tool + L"\" " + replace_all(arguments, L"{handle}", handle), CREATE_NO_WINDOW, &process)) {
        put_line(std::string(what) + "_error=" + std::to_string(GetLastError()));
    } else {
        CloseHandle(process.hProcess);
        put_line(std::string(what) + "=ok");
    }
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (self != NULL)
        CloseHandle(self);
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

static int hand_to_probe(int argc, wchar_t **argv, int first, const wchar_t *library_path)
{
    std::wstring probe = folder_of(library_path) + L"\\probe.dll";
    HMODULE module = LoadLibraryW(probe.c_str());
    run_code_function run_code =
        module == NULL ? NULL : reinterpret_cast<run_code_function>(
                                    reinterpret_cast<void *>(GetProcAddress(module, "run_code")));
    if (run_code == NULL) {
        put_line("probe_error=" + std::to_string(GetLastError()));
        return 98;
    }
    std::vector<wchar_t *> rest{argv[0]};
    rest.insert(rest.end(), argv + first, argv + argc);
    rest.push_back(NULL);
    return run_code(static_cast<int>(rest.size() - 1), rest.data(), library_path);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    std::wstring folder = folder_of(library_path), tool;
    for (int i = 1; i < argc; i++) {
        std::wstring command = argv[i];
        int needs = command == L"--tool" || command == L"--readonly"                           ? 1
                    : command == L"--hold" || command == L"--link" || command == L"--watch" ? 2
                    : command == L"--launch"                                                   ? 4
                                                                                               : -1;
        if (needs < 0)
            return hand_to_probe(argc, argv, i, library_path);
        if (i + needs >= argc) {
            put_line("lifecycle: missing values for " + wire::encode(command));
            return 97;
        }
        wchar_t **values = argv + i + 1;
        i += needs;
        if (command == L"--tool")
            tool = values[0];
        else if (command == L"--readonly")
            make_read_only(folder + L"\\" + values[0]);
        else if (command == L"--hold")
            leave_to_tool("hold", folder + L"\\" + values[0], tool, L"linger {handle} " + std::wstring(values[1]));
        else if (command == L"--watch")
            leave_to_tool("watch", folder + L"\\" + values[0], tool,
                          L"watch {handle} \"" + std::wstring(values[1]) + L"\"");
        else if (command == L"--link")
            make_link(folder + L"\\" + values[0], values[1]);
        else
            launch(values[0], values[1], values[2], values[3], tool);
    }
    return 0;
}
