// driver.exe: starts one Windows program with an exact command line,
// environment and set of standard handles, and reports what the host cannot
// see through Wine: the full 32-bit exit code and the process id. The program's
// standard output and standard error go to two files of their own.
//
//   driver.exe --spec FILE        run the program that FILE describes
//   driver.exe --format-message N print the system's text for error code N
//
// FILE is UTF-8, one directive a line, values in the wire form of
// wire_text.h (so a value may hold any character, line ends included):
//
//   exe PATH            program to start (lpApplicationName); required
//   no_app_name         pass no application name: the command line decides
//   cmdline TEXT        exact command line; default: PATH in quotation marks
//   env_clear           start from an empty environment, not the driver's
//   env_set NAME=VALUE  set a variable (applied in order)
//   env_unset NAME      remove a variable
//   cwd PATH            working folder of the program
//   timeout_ms N        kill the program (and all it started) after N ms
//   stdin PATH          file for standard input (default: the NUL device)
//   stdout PATH         file that receives standard output (default: NUL)
//   stderr PATH         file that receives standard error (default: NUL)
//   capture pipe|file   pipes read on threads, or the files themselves
//                       handed over as inheritable handles (default: file)
//   no_std_handles      STARTF_USESTDHANDLES with three null handles
//   signal KIND PATH    once a file or folder is at PATH (the test makes it
//                       when the program is where it wants it): KIND
//                       terminate (TerminateProcess of the program alone,
//                       exit code 0xDEAD), ctrl_c or ctrl_break
//                       (GenerateConsoleCtrlEvent to the program's own
//                       process group; a GUI program without a console does
//                       not receive it)
//
// The program and everything it starts run in one job object that ends with
// the driver: a timeout terminates the whole job, and what is still running
// when the driver exits (after "signal ... terminate", say) is ended then.
//
// Report, on the driver's standard output, one "key=value" line each:
//   pid=N, exit=0x%08x, timed_out=0|1, signal_sent=0|1
// or start_error=N when CreateProcessW fails. Exit code of the driver: 0 when
// the program ran, 3 when it could not be started, 4 for a bad directive.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/apps/app_io.h"
#include "tests/driver/wire_text.h"

// Grace for the pipe readers after the program has ended: a grandchild that
// still holds the pipe must not keep the driver waiting forever.
static const DWORD PIPE_DRAIN_MS = 10000;

struct run_spec {
    std::wstring exe;
    bool app_name = true;
    bool have_cmdline = false;
    std::wstring cmdline;
    bool env_clear = false;
    std::vector<std::pair<bool, std::wstring>> env_changes; // true = set "N=V"
    std::wstring cwd;
    DWORD timeout_ms = 60000;
    std::wstring stdin_path, stdout_path, stderr_path;
    bool pipes = false;
    bool no_std_handles = false;
    bool have_signal = false;
    std::wstring signal_path;
    std::string signal_kind;
};

[[noreturn]] static void bad_spec(const char *what, const std::string &line)
{
    fprintf(stderr, "driver: %s: %s\n", what, line.c_str());
    exit(4);
}

static std::string read_spec_file(const std::wstring &path)
{
    std::optional<std::string> bytes = app::read_whole_file(path.c_str());
    if (!bytes)
        bad_spec("cannot open spec file", wire::encode(path));
    return *bytes;
}

static DWORD parse_number(const std::string &text, const std::string &line)
{
    char *end = NULL;
    unsigned long value = strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != 0)
        bad_spec("not a number", line);
    return static_cast<DWORD>(value);
}

static run_spec parse_spec(const std::string &bytes)
{
    run_spec spec;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string raw = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        std::wstring value = wire::decode(raw);
        if (key == "exe")
            spec.exe = value;
        else if (key == "no_app_name")
            spec.app_name = false;
        else if (key == "cmdline")
            spec.have_cmdline = true, spec.cmdline = value;
        else if (key == "env_clear")
            spec.env_clear = true;
        else if (key == "env_set") {
            if (value.find(L'=', 1) == std::wstring::npos)
                bad_spec("env_set needs NAME=VALUE", line);
            spec.env_changes.emplace_back(true, value);
        } else if (key == "env_unset")
            spec.env_changes.emplace_back(false, value);
        else if (key == "cwd")
            spec.cwd = value;
        else if (key == "timeout_ms")
            spec.timeout_ms = parse_number(raw, line);
        else if (key == "stdin")
            spec.stdin_path = value;
        else if (key == "stdout")
            spec.stdout_path = value;
        else if (key == "stderr")
            spec.stderr_path = value;
        else if (key == "capture") {
            if (raw != "pipe" && raw != "file")
                bad_spec("capture is pipe or file", line);
            spec.pipes = raw == "pipe";
        } else if (key == "no_std_handles")
            spec.no_std_handles = true;
        else if (key == "signal") {
            size_t gap = raw.find(' ');
            if (gap == std::string::npos)
                bad_spec("signal needs KIND PATH", line);
            spec.have_signal = true;
            spec.signal_kind = raw.substr(0, gap);
            spec.signal_path = wire::decode(raw.substr(gap + 1));
            if (spec.signal_kind != "terminate" && spec.signal_kind != "ctrl_c" && spec.signal_kind != "ctrl_break")
                bad_spec("unknown signal kind", line);
        } else
            bad_spec("unknown directive", line);
    }
    if (spec.exe.empty())
        bad_spec("no exe directive", "");
    return spec;
}

static bool name_equal(const std::wstring &entry, const std::wstring &name)
{
    size_t eq = entry.find(L'=', 1);
    std::wstring entry_name = entry.substr(0, eq);
    return CompareStringOrdinal(entry_name.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The child's environment block: the driver's own (or nothing), changed in
// order, sorted case-insensitively by name as CreateProcessW expects.
static std::vector<wchar_t> build_environment(const run_spec &spec)
{
    std::vector<std::wstring> entries;
    if (!spec.env_clear) {
        wchar_t *block = GetEnvironmentStringsW();
        for (const wchar_t *p = block; *p != 0; p += wcslen(p) + 1)
            entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto &change : spec.env_changes) {
        std::wstring name = change.first ? change.second.substr(0, change.second.find(L'=', 1)) : change.second;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring &e) { return name_equal(e, name); }),
                      entries.end());
        if (change.first)
            entries.push_back(change.second);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring &a, const std::wstring &b) {
        std::wstring na = a.substr(0, a.find(L'=', 1)), nb = b.substr(0, b.find(L'=', 1));
        return CompareStringOrdinal(na.c_str(), -1, nb.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::vector<wchar_t> block;
    for (const auto &e : entries) {
        block.insert(block.end(), e.begin(), e.end());
        block.push_back(0);
    }
    if (entries.empty())
        block.push_back(0);
    block.push_back(0);
    return block;
}

static HANDLE open_inheritable(const std::wstring &path, bool for_writing)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    const wchar_t *name = path.empty() ? L"NUL" : path.c_str();
    HANDLE h = CreateFileW(name, for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, for_writing ? CREATE_ALWAYS : OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "driver: cannot open %s (error %lu)\n", wire::encode(name).c_str(), GetLastError());
        exit(4);
    }
    return h;
}

struct pipe_reader {
    HANDLE read_end;
    HANDLE file;
};

static DWORD WINAPI drain_pipe(void *argument)
{
    pipe_reader *reader = static_cast<pipe_reader *>(argument);
    char buffer[65536];
    DWORD got = 0, written = 0;
    while (ReadFile(reader->read_end, buffer, sizeof buffer, &got, NULL) && got > 0)
        WriteFile(reader->file, buffer, got, &written, NULL);
    return 0;
}

// A pipe whose write end the child inherits; a thread copies what arrives at
// the read end into the file at path.
static HANDLE start_pipe(const std::wstring &path, pipe_reader *reader, HANDLE *thread)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE write_end = NULL;
    if (!CreatePipe(&reader->read_end, &write_end, &inherit, 0)) {
        fprintf(stderr, "driver: CreatePipe failed (error %lu)\n", GetLastError());
        exit(4);
    }
    SetHandleInformation(reader->read_end, HANDLE_FLAG_INHERIT, 0);
    reader->file = CreateFileW(path.empty() ? L"NUL" : path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL,
                               CREATE_ALWAYS, 0, NULL);
    if (reader->file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "driver: cannot open %s (error %lu)\n", wire::encode(path).c_str(), GetLastError());
        exit(4);
    }
    *thread = CreateThread(NULL, 0, drain_pipe, reader, 0, NULL);
    return write_end;
}

static int format_message(const wchar_t *code_text)
{
    DWORD code = static_cast<DWORD>(wcstoul(code_text, NULL, 0));
    wchar_t *text = NULL;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, code, 0, reinterpret_cast<wchar_t *>(&text), 0, NULL);
    if (length == 0 || text == NULL) {
        printf("unknown\n");
        return 1;
    }
    std::wstring message(text, length);
    printf("text=%s\n", wire::encode(message).c_str());
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && wcscmp(argv[1], L"--format-message") == 0)
        return format_message(argv[2]);
    if (argc != 3 || wcscmp(argv[1], L"--spec") != 0) {
        fprintf(stderr, "usage: driver.exe --spec FILE | --format-message CODE\n");
        return 4;
    }
    run_spec spec = parse_spec(read_spec_file(argv[2]));

    std::wstring cmdline = spec.have_cmdline ? spec.cmdline : L"\"" + spec.exe + L"\"";
    std::vector<wchar_t> cmdline_buffer(cmdline.begin(), cmdline.end());
    cmdline_buffer.push_back(0);
    std::vector<wchar_t> environment = build_environment(spec);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE ours[3] = {NULL, NULL, NULL}; // handles to close once the child has its copies
    pipe_reader readers[2] = {};
    HANDLE reader_threads[2] = {NULL, NULL};
    if (!spec.no_std_handles) {
        ours[0] = open_inheritable(spec.stdin_path, false);
        if (spec.pipes) {
            ours[1] = start_pipe(spec.stdout_path, &readers[0], &reader_threads[0]);
            ours[2] = start_pipe(spec.stderr_path, &readers[1], &reader_threads[1]);
        } else {
            ours[1] = open_inheritable(spec.stdout_path, true);
            ours[2] = open_inheritable(spec.stderr_path, true);
        }
        startup.hStdInput = ours[0];
        startup.hStdOutput = ours[1];
        startup.hStdError = ours[2];
    }

    // Everything the program starts belongs to one job, so that a timeout
    // ends the whole tree and nothing outlives the driver.
    HANDLE job = CreateJobObjectW(NULL, NULL);
    if (job != NULL) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (spec.have_signal && spec.signal_kind != "terminate")
        flags |= CREATE_NEW_PROCESS_GROUP;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(spec.app_name ? spec.exe.c_str() : NULL, cmdline_buffer.data(), NULL, NULL, TRUE,
                                  flags, environment.data(), spec.cwd.empty() ? NULL : spec.cwd.c_str(), &startup,
                                  &process);
    DWORD start_error = GetLastError();
    for (HANDLE h : ours)
        if (h != NULL)
            CloseHandle(h);
    if (!started) {
        printf("start_error=%lu\n", start_error);
        return 3;
    }
    if (job != NULL)
        AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);

    bool signal_sent = false;
    ULONGLONG started_at = GetTickCount64();
    if (spec.have_signal) {
        // Looked for between short waits on the program: the test makes the
        // file from the host, where no change notification of Wine's reaches.
        while (WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT &&
               GetTickCount64() - started_at < spec.timeout_ms) {
            if (GetFileAttributesW(spec.signal_path.c_str()) == INVALID_FILE_ATTRIBUTES)
                continue;
            if (spec.signal_kind == "terminate")
                signal_sent = TerminateProcess(process.hProcess, 0xDEAD) != 0;
            else
                signal_sent = GenerateConsoleCtrlEvent(spec.signal_kind == "ctrl_c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT,
                                                       process.dwProcessId) != 0;
            break;
        }
    }
    ULONGLONG waited = GetTickCount64() - started_at;
    bool timed_out =
        WaitForSingleObject(process.hProcess, waited < spec.timeout_ms ? spec.timeout_ms - (DWORD)waited : 0) ==
        WAIT_TIMEOUT;
    if (timed_out) {
        if (job != NULL)
            TerminateJobObject(job, 0xDEAD);
        TerminateProcess(process.hProcess, 0xDEAD);
        // A hang guard: the end of a terminated process takes milliseconds.
        WaitForSingleObject(process.hProcess, 60000);
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);

    for (int i = 0; i < 2; i++) {
        if (reader_threads[i] == NULL)
            continue;
        if (WaitForSingleObject(reader_threads[i], PIPE_DRAIN_MS) == WAIT_TIMEOUT)
            CancelSynchronousIo(reader_threads[i]);
        WaitForSingleObject(reader_threads[i], 1000);
        CloseHandle(readers[i].file);
    }

    printf("pid=%lu\nexit=0x%08lx\ntimed_out=%d\nsignal_sent=%d\n", process.dwProcessId, exit_code,
           timed_out ? 1 : 0, signal_sent ? 1 : 0);
    fflush(stdout);
    CloseHandle(process.hProcess);
    if (job != NULL)
        CloseHandle(job);
    return 0;
}
