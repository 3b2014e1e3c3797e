// load_tool.exe: the Windows-side half of the host's load and fault tests.
//
//   load_tool.exe runs N AT_ONCE OUTDIR EXE [ARG...]
//       starts EXE N times with the arguments (each "{i}" in an argument
//       becomes the run's number), at most AT_ONCE at a time; when AT_ONCE
//       is N, all N are created suspended and then resumed together, so that
//       they really run side by side. Run I writes its standard output and
//       standard error to OUTDIR\run-I.out and OUTDIR\run-I.err. Reports one
//       line per run, "run=I pid=P exit=0x%08x", in the order of I, then
//       "elapsed_ms=T". A run still going after 120 s is terminated and
//       reported with timed_out=1. A run whose launcher could not start its
//       own child because the system lacked resources for it (its standard
//       error holds the launch failure with one of the codes below) is
//       reported with start_refused=CODE: that is the system's refusal under
//       load, not a fault of the launcher.
//
//       A start of EXE that the system refuses for want of resources is
//       tried again, up to 5 times with a growing pause; one that still
//       fails, or fails for another reason, ends the tool with 5 and names
//       the code.
//   load_tool.exe hold PATH MS [RELEASE]
//       opens PATH (creating it if missing) without delete sharing, keeps it
//       open for MS ms, or until something is at RELEASE when that is
//       given (MS is then a hang guard), then ends with 0.
//
// Exit code: 0; 4 for a bad command line; 5 for a run that could not start.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/failure_lines.h"

namespace {

const DWORD run_limit_ms = 120000;
// Starts of EXE and the pause before the next, times the attempt's number.
const int start_attempts = 5;
const DWORD start_pause_ms = 200;

// The codes with which the system refuses a process start for want of
// resources, which passes with the load: Wine's CreateProcessW gives
// ERROR_INTERNAL_ERROR when its server cannot set the process up in time.
bool start_refusal_passes(DWORD error)
{
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_INTERNAL_ERROR ||
           error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_COMMITMENT_LIMIT;
}

// The quoting that CommandLineToArgvW undoes.
std::wstring quoted(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring text = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        text += c;
        backslashes = 0;
    }
    text.append(2 * backslashes, L'\\');
    return text + L"\"";
}

std::wstring with_number(std::wstring text, int number)
{
    std::wstring digits = std::to_wstring(number);
    for (size_t at = text.find(L"{i}"); at != std::wstring::npos; at = text.find(L"{i}", at + digits.size()))
        text.replace(at, 3, digits);
    return text;
}

HANDLE output_file(const std::wstring &path)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0,
                       NULL);
}

struct run {
    PROCESS_INFORMATION process;
    bool started;
    bool timed_out;
    DWORD exit_code;
    DWORD start_refused; // see refused_child_start
};

bool start_run(int number, const std::wstring &out_dir, const std::wstring &exe,
               const std::vector<std::wstring> &arguments, DWORD flags, run *r)
{
    std::wstring line = quoted(exe);
    for (const auto &argument : arguments)
        line += L" " + quoted(with_number(argument, number));
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(0);
    std::wstring stem = out_dir + L"\\run-" + std::to_wstring(number);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = NULL;
    startup.hStdOutput = output_file(stem + L".out");
    startup.hStdError = output_file(stem + L".err");
    DWORD error = 0;
    int attempt = 1;
    for (;; attempt++) {
        r->started = CreateProcessW(exe.c_str(), command.data(), NULL, NULL, TRUE, flags, NULL, NULL, &startup,
                                    &r->process) != 0;
        error = GetLastError();
        if (r->started || !start_refusal_passes(error) || attempt == start_attempts)
            break;
        Sleep(start_pause_ms * (DWORD)attempt);
    }
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!r->started)
        fprintf(stderr, "load_tool: run %d did not start (error %lu, %s after %d attempts)\n", number, error,
                start_refusal_passes(error) ? "refused by the system for want of resources" : "not a passing refusal",
                attempt);
    return r->started;
}

// The code of a "couldn't launch child" line in the run's standard error,
// when it is one of the refusals that pass; 0 otherwise.
DWORD refused_child_start(const std::wstring &err_path)
{
    HANDLE file = CreateFileW(err_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    char text[4096];
    DWORD got = 0;
    BOOL read = ReadFile(file, text, sizeof text - 1, &got, NULL);
    CloseHandle(file);
    if (!read)
        return 0;
    text[got] = 0;
    const std::string_view err(text, got);
    const size_t at = err.find(support::failure_text(FAILURE_LAUNCH_CHILD));
    if (at == std::string_view::npos)
        return 0;
    DWORD code = support::failure_error_code(FAILURE_LAUNCH_CHILD, err.substr(at));
    return start_refusal_passes(code) ? code : 0;
}

void finish_run(run *r)
{
    r->timed_out = WaitForSingleObject(r->process.hProcess, run_limit_ms) != WAIT_OBJECT_0;
    if (r->timed_out) {
        TerminateProcess(r->process.hProcess, 0xDEAD);
        WaitForSingleObject(r->process.hProcess, 5000);
    }
    GetExitCodeProcess(r->process.hProcess, &r->exit_code);
    CloseHandle(r->process.hThread);
    CloseHandle(r->process.hProcess);
}

int runs(int count, int at_once, const std::wstring &out_dir, const std::wstring &exe,
         const std::vector<std::wstring> &arguments)
{
    std::vector<run> all((size_t)count);
    DWORD started_at = GetTickCount();
    bool together = at_once >= count;
    int next = 0, done = 0;
    while (done < count) {
        int first = next;
        while (next < count && next - done < at_once) {
            if (!start_run(next, out_dir, exe, arguments, together ? CREATE_SUSPENDED : 0, &all[(size_t)next]))
                return 5;
            next++;
        }
        if (together)
            for (int i = first; i < next; i++)
                ResumeThread(all[(size_t)i].process.hThread);
        finish_run(&all[(size_t)done]);
        all[(size_t)done].start_refused =
            refused_child_start(out_dir + L"\\run-" + std::to_wstring(done) + L".err");
        done++;
    }
    DWORD elapsed = GetTickCount() - started_at;
    for (size_t i = 0; i < all.size(); i++) {
        printf("run=%zu pid=%lu exit=0x%08lx%s", i, all[i].process.dwProcessId, all[i].exit_code,
               all[i].timed_out ? " timed_out=1" : "");
        if (all[i].start_refused != 0)
            printf(" start_refused=%lu", all[i].start_refused);
        printf("\n");
    }
    printf("elapsed_ms=%lu\n", elapsed);
    return 0;
}

int hold(const std::wstring &path, DWORD milliseconds, const wchar_t *release)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "load_tool: cannot open the file to hold (error %lu)\n", GetLastError());
        return 4;
    }
    if (release == NULL) {
        Sleep(milliseconds);
    } else {
        // The host makes RELEASE, where no change notification reaches.
        ULONGLONG started = GetTickCount64();
        while (GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES && GetTickCount64() - started < milliseconds)
            Sleep(5);
    }
    CloseHandle(file);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc >= 6 && wcscmp(argv[1], L"runs") == 0) {
        std::vector<std::wstring> arguments(argv + 6, argv + argc);
        return runs(_wtoi(argv[2]), _wtoi(argv[3]), argv[4], argv[5], arguments);
    }
    if ((argc == 4 || argc == 5) && wcscmp(argv[1], L"hold") == 0)
        return hold(argv[2], (DWORD)_wtoi(argv[3]), argc == 5 ? argv[4] : NULL);
    fprintf(stderr, "usage: load_tool.exe runs N AT_ONCE OUTDIR EXE [ARG...] | hold PATH MS [RELEASE]\n");
    return 4;
}
