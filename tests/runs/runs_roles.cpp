// The helper roles of the run-mechanism test program, for its own tests and
// for the host-side ones that kill processes from outside Wine. Each role
// reports on standard output, one "key value" line at a time:
//   sleeper MS              sleeps, then ends with 0
//   spawner MS MARK         starts a sleeper (prints "grandchild PID"), sleeps
//   bound-parent HOW MARK [outer]  starts a spawner bound to a child job
//                           (prints "bound 0|1" and "child PID"), then with
//                           HOW "self" ends itself with TerminateProcess and
//                           "exit" returns, each once its input has a byte
//                           or ends; "wait" waits to be killed. With "outer"
//                           it first puts itself into a job of its own that
//                           allows no breakaway, as a job-using starter may
//   hold-new PARENT [TOKEN] makes and marks a run folder in PARENT as a live
//                           run does (prints "held NAME"), holds it until
//                           its input has a byte or ends, and leaves it
//   mark-dead PARENT [TOKEN]  makes a run folder in PARENT as a run that
//                           died leaves it (prints "dead NAME")
//   sweep FOLDER PATTERN    sweeps FOLDER with a start's limits but for the
//                           time budget (unhurried_sweep_limits) and the
//                           clean-up's remove_tree (prints "report ...")
//   clear-read-only ROOT PATH  prints "cleared 0|1"
//   take FOLDER             what another process may try on a folder it did
//                           not make: claims it as a sweeper does, removes
//                           it, renames it away (prints "claim ERROR",
//                           "remove ERROR", "rename ERROR"; 0: it worked)
// MARK only makes the command line unique, for the host to find it; TOKEN
// (11 characters) keeps apart the names of processes that had the same id.
#include <stdio.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "launcher/child_job.h"
#include "launcher/cleanup.h"
#include "launcher/read_only_removal.h"
#include "launcher/stale_runs.h"
#include "platform/system_calls.h"
#include "tests/apps/app_io.h"
#include "tests/runs/runs_support.h"

static void say(const char *key, const std::string &value)
{
    printf("%s %s\n", key, value.c_str());
    fflush(stdout);
}

static void wait_for_input(void)
{
    char unit = 0;
    DWORD read = 0;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), &unit, 1, &read, NULL);
}

// Starts this program as `role ARGUMENTS`, inheriting handles, so that the
// new process writes to the same standard output.
static bool start_role(const std::wstring &arguments, DWORD flags, PROCESS_INFORMATION *info)
{
    wchar_t self[MAX_PATH + 1];
    GetModuleFileNameW(NULL, self, MAX_PATH + 1);
    if (app::start_process(self, L"\"" + std::wstring(self) + L"\" role " + arguments, true, flags, info, true))
        return true;
    fprintf(stderr, "CreateProcessW: error %lu\n", GetLastError());
    return false;
}

static int bound_parent(const std::wstring &how, const std::wstring &mark, bool outer)
{
    if (outer) {
        // No limit flags: neither breakaway nor silent breakaway allowed.
        HANDLE enclosing = CreateJobObjectW(NULL, NULL);
        if (enclosing == NULL || !AssignProcessToJobObject(enclosing, GetCurrentProcess()))
            return 11;
    }
    HANDLE job = create_child_job();
    PROCESS_INFORMATION child = {};
    if (!start_role(L"spawner 120000 " + mark, CREATE_SUSPENDED, &child))
        return 10;
    say("bound", bind_child_to_job(job, child.hProcess) ? "1" : "0");
    ResumeThread(child.hThread);
    say("child", std::to_string(child.dwProcessId));
    if (how == L"wait") {
        Sleep(120000);
        return 0;
    }
    wait_for_input();
    if (how == L"self")
        TerminateProcess(GetCurrentProcess(), 3);
    return 4;
}

static std::wstring own_run_folder_name(const std::wstring &token)
{
    return token.empty() ? run_folder_name(GetCurrentProcessId())
                         : run_folder_name(GetCurrentProcessId(), L"123456", token.c_str());
}

// Makes a run folder of this process's name shape below parent, held and
// marked as a run makes it, with one application file in it. 0, or the
// role's exit code for the step that failed.
static int make_marked_folder(const std::wstring &parent, const std::wstring &token, std::wstring *name,
                              HANDLE *hold)
{
    run_identity identity;
    if (!make_run_identity(RUNS_BUILD_TAG, &identity))
        return 10;
    *name = own_run_folder_name(token);
    std::wstring folder = parent + L"\\" + *name;
    *hold = system_call_defaults.create_held_directory(folder.c_str(), NULL);
    if (*hold == INVALID_HANDLE_VALUE)
        return 11;
    if (!mark_run_folder(folder.c_str(), *hold, &identity))
        return 12;
    write_file(folder + L"\\app.dll", "application");
    return 0;
}

static int hold_new(const std::wstring &parent, const std::wstring &token)
{
    std::wstring name;
    HANDLE hold;
    if (int failed = make_marked_folder(parent, token, &name, &hold))
        return failed;
    say("held", narrow(name));
    wait_for_input();
    return 0;
}

static int mark_dead(const std::wstring &parent, const std::wstring &token)
{
    std::wstring name;
    HANDLE hold;
    if (int failed = make_marked_folder(parent, token, &name, &hold))
        return failed;
    CloseHandle(hold);
    say("dead", narrow(name));
    return 0;
}

static int sweep(const std::wstring &folder, const std::wstring &pattern)
{
    run_identity identity;
    if (!make_run_identity(RUNS_BUILD_TAG, &identity))
        return 10;
    sweep_limits limits = unhurried_sweep_limits();
    sweep_report report;
    sweep_stale_runs(folder.c_str(), pattern.c_str(), &identity, &limits, remove_below_root, &report);
    char line[256];
    snprintf(line, sizeof line, "names=%u candidates=%u examined=%u removed=%u live=%u unproven=%u links=%u "
             "not_removed=%u limited=%d", report.names_read, report.candidates, report.examined, report.removed,
             report.live, report.unproven, report.links, report.not_removed, report.limit_reached ? 1 : 0);
    say("report", line);
    return 0;
}

static std::string error_after(bool worked)
{
    return std::to_string(worked ? 0 : GetLastError());
}

static int take(const std::wstring &folder)
{
    DWORD claim_error = ERROR_SUCCESS;
    HANDLE claim = claim_run_folder(folder.c_str(), &claim_error);
    if (claim != INVALID_HANDLE_VALUE)
        CloseHandle(claim);
    say("claim", std::to_string(claim_error));
    say("remove", error_after(RemoveDirectoryW(folder.c_str())));
    say("rename", error_after(MoveFileExW(folder.c_str(), (folder + L".taken").c_str(), 0)));
    return 0;
}

int run_role(int argc, wchar_t **argv)
{
    std::wstring role = argv[2];
    auto arg = [&](int i) { return std::wstring(i < argc ? argv[i] : L""); };
    if (role == L"sleeper") {
        Sleep((DWORD)wcstoul(arg(3).c_str(), NULL, 10));
        return 0;
    }
    if (role == L"spawner") {
        PROCESS_INFORMATION grandchild = {};
        if (!start_role(L"sleeper " + arg(3) + L" " + arg(4), 0, &grandchild))
            return 10;
        say("grandchild", std::to_string(grandchild.dwProcessId));
        Sleep((DWORD)wcstoul(arg(3).c_str(), NULL, 10));
        return 0;
    }
    if (role == L"bound-parent")
        return bound_parent(arg(3), arg(4), arg(5) == L"outer");
    if (role == L"hold-new")
        return hold_new(arg(3), arg(4));
    if (role == L"mark-dead")
        return mark_dead(arg(3), arg(4));
    if (role == L"sweep")
        return sweep(arg(3), arg(4));
    if (role == L"take")
        return take(arg(3));
    if (role == L"clear-read-only") {
        say("cleared", clear_read_only_inside(arg(3).c_str(), arg(4).c_str()) ? "1" : "0");
        return 0;
    }
    fprintf(stderr, "unknown role %ls\n", role.c_str());
    return 2;
}
