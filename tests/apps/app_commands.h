// The command runner of the fixture application libraries: run_code takes
// argv[1..] as a list of commands and runs them in order, reporting on
// standard output one "key=value" line each, values in the wire form of
// tests/driver/wire_text.h. The commands here are the ones every fixture
// knows; a fixture adds its own in a table of the same form.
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
//                         spawn_exit=0x%08x, or spawn_error=N; "{module}"
//                         in CMDLINE stands for this process's image
//                         (GetModuleFileNameW(NULL))
//   --format-message N    message=TEXT from FormatMessageW for code N
//   --exit N              stop and return N from run_code (decimal, 0x hex
//                         or negative)
//   --exit-process N      ExitProcess(N) at once
//   --crash               write through a null pointer
//   --print-security      what the token and the library's folder say of
//                         themselves: elevated=0|1, user=SID, owner=SID (the
//                         folder's), then ace=TYPE FLAGS MASK SID for every
//                         entry of the folder's DACL (hex), or dacl=none;
//                         security_error=N when the folder cannot be read
//   --load-library NAME   LoadLibraryW(NAME) as the application would:
//                         loaded=PATH (GetModuleFileNameW of what it gave),
//                         then marker=TEXT when the module exports
//                         helper_marker (tests/apps/helper.cpp) or
//                         plugin_marker (tests/apps/plugin.cpp); or
//                         load_error=N
//   --load-library-ex NAME FLAGS
//                         the same with LoadLibraryExW(NAME, NULL, FLAGS)
//   --print-console       console_pids=ID,ID,... of the processes attached to
//                         this process's console (GetConsoleProcessList), or
//                         console=none without one
//   --print-module        module=PATH, GetModuleFileNameW(NULL): the image of
//                         the process that runs the application
//
// In the values of --touch, --wait-file and --load-library-ex (and of the
// fixtures' own commands that say so), "{dir}" stands for the library's folder. With no --exit,
// run_code returns 0 after the last command. An unknown command or a missing
// value prints "NAME: unknown command X" or "NAME: missing value for X" on
// standard error and returns 99.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/apps/app_io.h"

namespace app {

struct run_state {
    const wchar_t *library_path;
    std::wstring folder; // the library's
    int argc;
    wchar_t **argv;
    bool stop = false;
    int exit_code = 0;
};

struct command {
    const wchar_t *name;
    int values; // taken from the arguments after the command
    void (*run)(run_state &state, wchar_t **values);
};

// {dir} replaced by the library's folder.
inline std::wstring in_folder(const run_state &state, const wchar_t *text)
{
    return replace_all(text, L"{dir}", state.folder);
}

struct tree_item {
    std::wstring relative;
    bool is_dir;
    uint64_t size;
};

inline void walk_tree(const std::wstring &root, const std::wstring &relative, std::vector<tree_item> *items)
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
            walk_tree(root, child, items);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

inline uint64_t fnv1a_of_file(const std::wstring &path)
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

inline void print_args(run_state &state, wchar_t **)
{
    put_line("argc=" + std::to_string(state.argc));
    for (int k = 0; k < state.argc; k++)
        report("argv[" + std::to_string(k) + "]", state.argv[k]);
}

inline void print_env(run_state &, wchar_t **values)
{
    std::string key = "env[" + wire::encode(values[0]) + "]";
    DWORD length = GetEnvironmentVariableW(values[0], NULL, 0);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        put_line(key + " unset");
        return;
    }
    std::vector<wchar_t> text(length + 1, 0);
    DWORD got = GetEnvironmentVariableW(values[0], text.data(), length + 1);
    report(key, std::wstring(text.data(), got));
}

inline void print_library(run_state &state, wchar_t **) { report("library", state.library_path); }

inline void print_cwd(run_state &, wchar_t **)
{
    wchar_t cwd[4096];
    DWORD got = GetCurrentDirectoryW(4096, cwd);
    report("cwd", std::wstring(cwd, got < 4096 ? got : 0));
}

inline void list_dir(run_state &state, wchar_t **)
{
    std::vector<tree_item> items;
    walk_tree(state.folder, L"", &items);
    std::sort(items.begin(), items.end(), [](const tree_item &a, const tree_item &b) { return a.relative < b.relative; });
    for (const auto &item : items) {
        if (item.is_dir) {
            report("dir", item.relative);
            continue;
        }
        uint64_t hash = fnv1a_of_file(state.folder + L"\\" + item.relative);
        put_line("file=" + wire::encode(item.relative) + " size=" + std::to_string(item.size) +
                 " fnv=" + hex_digits(hash, 16));
    }
}

inline void copy_dir(run_state &state, wchar_t **values)
{
    std::vector<tree_item> items;
    walk_tree(state.folder, L"", &items);
    std::wstring destination = values[0];
    CreateDirectoryW(destination.c_str(), NULL);
    int copied = 0;
    for (const auto &item : items) {
        std::wstring target = destination + L"\\" + item.relative;
        if (item.is_dir)
            CreateDirectoryW(target.c_str(), NULL);
        else if (CopyFileW((state.folder + L"\\" + item.relative).c_str(), target.c_str(), FALSE))
            copied++;
        else
            put_line("copy_error=" + wire::encode(item.relative) + " " + std::to_string(GetLastError()));
    }
    put_line("copied=" + std::to_string(copied));
}

inline std::string as_wtf8(const wchar_t *text)
{
    std::wstring wide(text);
    return utf16_to_wtf8(std::u16string(wide.begin(), wide.end()));
}

inline void out_text(run_state &, wchar_t **values) { put_line(as_wtf8(values[0])); }
inline void err_text(run_state &, wchar_t **values) { put_error(as_wtf8(values[0])); }
inline void sleep_for(run_state &, wchar_t **values) { Sleep(parse_code(values[0])); }

inline void touch(run_state &state, wchar_t **values)
{
    HANDLE file = CreateFileW(in_folder(state, values[0]).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

inline void wait_file(run_state &state, wchar_t **values)
{
    std::wstring path = in_folder(state, values[0]);
    DWORD limit = parse_code(values[1]), waited = 0;
    while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && waited < limit) {
        Sleep(10);
        waited += 10;
    }
    put_line(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? "waited=1" : "waited=0");
}

inline void move(run_state &, wchar_t **values)
{
    if (MoveFileExW(values[0], values[1], MOVEFILE_REPLACE_EXISTING))
        put_line("move=ok");
    else
        put_line("move=error " + std::to_string(GetLastError()));
}

inline std::wstring own_module(void)
{
    wchar_t path[32768];
    DWORD length = GetModuleFileNameW(NULL, path, 32768);
    return std::wstring(path, length < 32768 ? length : 0);
}

inline void spawn(run_state &, wchar_t **values)
{
    // The new process writes where the application writes, as the launcher
    // passes its handles on to its child.
    PROCESS_INFORMATION process;
    std::wstring command_line = replace_all(values[0], L"{module}", own_module());
    if (!start_process(NULL, command_line, true, 0, &process)) {
        put_line("spawn_error=" + std::to_string(GetLastError()));
        return;
    }
    put_line("spawn_exit=" + hex32(wait_for_exit(&process)));
}

inline void format_message(run_state &, wchar_t **values)
{
    wchar_t *text = NULL;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, parse_code(values[0]), 0, reinterpret_cast<wchar_t *>(&text), 0, NULL);
    if (length == 0 || text == NULL)
        put_line("message unknown");
    else
        report("message", std::wstring(text, length));
}

inline void exit_with(run_state &state, wchar_t **values)
{
    state.stop = true;
    state.exit_code = static_cast<int>(parse_code(values[0]));
}

inline void exit_process(run_state &, wchar_t **values) { ExitProcess(parse_code(values[0])); }

inline void crash(run_state &, wchar_t **)
{
    // A volatile store through a volatile pointer: the compiler can neither
    // turn it into a trap instruction nor drop it, so the status is an access
    // violation.
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

inline std::string sid_text(PSID sid)
{
    char *text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidA(sid, &text))
        return "none";
    std::string copy = text;
    LocalFree(text);
    return copy;
}

inline void print_security(run_state &state, wchar_t **)
{
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation = {};
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } user = {};
    DWORD length = 0;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length);
    bool has_user = GetTokenInformation(token, TokenUser, &user, sizeof user, &length) != 0;
    CloseHandle(token);
    put_line("elevated=" + std::to_string(elevation.TokenIsElevated ? 1 : 0));
    put_line("user=" + (has_user ? sid_text(user.user.User.Sid) : std::string("none")));

    HANDLE folder = CreateFileW(state.folder.c_str(), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = folder == INVALID_HANDLE_VALUE
                      ? GetLastError()
                      : GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (folder != INVALID_HANDLE_VALUE)
        CloseHandle(folder);
    if (error != ERROR_SUCCESS) {
        put_line("security_error=" + std::to_string(error));
        return;
    }
    put_line("owner=" + sid_text(owner));
    if (dacl == nullptr)
        put_line("dacl=none");
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; i++) {
        void *entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            break;
        const ACCESS_ALLOWED_ACE *ace = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        put_line("ace=" + hex_digits(ace->Header.AceType, 2) + " " + hex_digits(ace->Header.AceFlags, 2) + " " +
                 hex_digits(ace->Mask, 8) + " " + sid_text(const_cast<DWORD *>(&ace->SidStart)));
    }
    LocalFree(descriptor);
}

inline void report_load(HMODULE module)
{
    if (module == NULL) {
        put_line("load_error=" + std::to_string(GetLastError()));
        return;
    }
    wchar_t path[4096];
    DWORD length = GetModuleFileNameW(module, path, 4096);
    report("loaded", std::wstring(path, length < 4096 ? length : 0));
    typedef const char *(*marker_function)(void);
    marker_function marker = reinterpret_cast<marker_function>(
        reinterpret_cast<void *>(GetProcAddress(module, "helper_marker")));
    if (marker == NULL)
        marker = reinterpret_cast<marker_function>(
            reinterpret_cast<void *>(GetProcAddress(module, "plugin_marker")));
    if (marker != NULL)
        put_line(std::string("marker=") + marker());
}

inline void load_library(run_state &, wchar_t **values)
{
    report_load(LoadLibraryW(values[0]));
}

inline void load_library_ex(run_state &state, wchar_t **values)
{
    report_load(LoadLibraryExW(in_folder(state, values[0]).c_str(), NULL, parse_code(values[1])));
}

inline void print_console(run_state &, wchar_t **)
{
    DWORD pids[64];
    DWORD count = GetConsoleProcessList(pids, 64);
    if (count == 0) {
        put_line("console=none");
        return;
    }
    std::string line = "console_pids=";
    for (DWORD i = 0; i < count && i < 64; i++)
        line += (i > 0 ? "," : "") + std::to_string(pids[i]);
    put_line(line);
}

inline void print_module(run_state &, wchar_t **)
{
    report("module", own_module());
}

inline const command shared_commands[] = {
    {L"--print-args", 0, print_args},   {L"--print-env", 1, print_env},
    {L"--print-library", 0, print_library}, {L"--print-cwd", 0, print_cwd},
    {L"--list-dir", 0, list_dir},       {L"--copy-dir", 1, copy_dir},
    {L"--out", 1, out_text},            {L"--err", 1, err_text},
    {L"--sleep", 1, sleep_for},         {L"--touch", 1, touch},
    {L"--wait-file", 2, wait_file},     {L"--move", 2, move},
    {L"--spawn", 1, spawn},             {L"--format-message", 1, format_message},
    {L"--exit", 1, exit_with},          {L"--exit-process", 1, exit_process},
    {L"--crash", 0, crash},             {L"--print-security", 0, print_security},
    {L"--load-library", 1, load_library}, {L"--load-library-ex", 2, load_library_ex},
    {L"--print-module", 0, print_module}, {L"--print-console", 0, print_console},
};

template <size_t N> const command *find_command(const command (&table)[N], const std::wstring &name)
{
    for (const command &c : table)
        if (name == c.name)
            return &c;
    return nullptr;
}

// A fixture's table of its own commands, tried before the shared ones.
struct command_table {
    const command *first = nullptr;
    size_t count = 0;
};

// Runs argv[1..] as commands and returns run_code's result. fixture names
// the library in messages. An argument that is no command goes to
// `otherwise`, when given, with its index: what it returns is run_code's.
inline int run_commands(const char *fixture, int argc, wchar_t **argv, const wchar_t *library_path,
                        command_table own = {}, int (*otherwise)(run_state &state, int at) = nullptr)
{
    run_state state{library_path, folder_of(library_path), argc, argv};
    for (int i = 1; i < argc && !state.stop; i++) {
        std::wstring name = argv[i];
        const command *found = nullptr;
        for (size_t k = 0; k < own.count && !found; k++)
            if (name == own.first[k].name)
                found = &own.first[k];
        if (!found)
            found = find_command(shared_commands, name);
        if (!found && otherwise)
            return otherwise(state, i);
        if (!found) {
            put_error(std::string(fixture) + ": unknown command " + wire::encode(name));
            return 99;
        }
        if (i + found->values >= argc) {
            put_error(std::string(fixture) + ": missing value for " + wire::encode(name));
            return 99;
        }
        found->run(state, argv + i + 1);
        i += found->values;
    }
    return state.exit_code;
}

template <size_t N> command_table table_of(const command (&table)[N]) { return {table, N}; }

} // namespace app
