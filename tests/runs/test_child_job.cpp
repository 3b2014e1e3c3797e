// The child's job: a bound child ends when the job's last handle closes,
// whichever way its parent ends; what the child starts breaks away and
// lives on; a refused binding is reported and leaves the child unbound.
// (The parent's unix process killed by a signal: host/.)
#include <stdio.h>

#include "launcher/child_job.h"
#include "tests/runs/runs_support.h"

// Generous for a loaded machine; without the job the child would sleep for
// two minutes.
static const DWORD CHILD_END_LIMIT_MS = PROCESS_END_LIMIT_MS;

// The "key value" lines of a role and of the processes it started, which
// may come in any order, until every key wanted has come.
static std::map<std::string, DWORD> reports(role_process &role, std::initializer_list<const char *> keys)
{
    std::map<std::string, DWORD> seen;
    for (;;) {
        bool complete = true;
        for (const char *key : keys)
            complete = complete && seen.count(key) != 0;
        if (complete)
            return seen;
        std::string line = role.read_line();
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            ADD_FAILURE() << "reports ended early";
            return seen;
        }
        seen[line.substr(0, blank)] = (DWORD)strtoul(line.c_str() + blank + 1, NULL, 10);
    }
}

TEST(ChildJob, ClosingTheJobEndsTheBoundChildButNotWhatItStarted)
{
    HANDLE job = create_child_job();
    ASSERT_NE(job, (HANDLE)NULL) << "error " << GetLastError();
    role_process child(L"spawner 120000 job-close", CREATE_SUSPENDED);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(bind_child_to_job(job, child.process())) << "error " << GetLastError();
    BOOL in_job = FALSE;
    ASSERT_TRUE(IsProcessInJob(child.process(), job, &in_job));
    EXPECT_TRUE(in_job);
    ResumeThread(child.thread());
    opened_process grandchild(value_after(child.read_line(), "grandchild"));
    ASSERT_NE(grandchild.get(), (HANDLE)NULL);
    ASSERT_TRUE(IsProcessInJob(grandchild.get(), job, &in_job));
    EXPECT_FALSE(in_job) << "the application's own child should have broken away";

    ULONGLONG closed_at = GetTickCount64();
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(child.process(), CHILD_END_LIMIT_MS), WAIT_OBJECT_0);
    printf("[ figures ] bound child ended %llu ms after the job's handle closed\n", GetTickCount64() - closed_at);
    EXPECT_EQ(WaitForSingleObject(grandchild.get(), 0), (DWORD)WAIT_TIMEOUT) << "the grandchild went with the job";
}

TEST(ChildJob, ChildEndsWithItsParentWhicheverWayTheParentEnds)
{
    struct ending {
        const char *name;
        const wchar_t *how;
        bool terminate_from_here; // else the parent is told to end itself
        bool enclosing_job;       // the parent runs in a job of its starter's
    };
    const ending endings[] = {
        {"parent calls TerminateProcess on itself", L"self", false, false},
        {"parent terminated by another process", L"wait", true, false},
        {"parent returns while the child runs", L"exit", false, false},
        // This Wine (like Windows 8 and later) nests jobs, so a starter's job
        // that allows no breakaway does not refuse the binding.
        {"parent inside a job without breakaway, terminated", L"wait", true, true},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.name);
        role_process parent(std::wstring(L"bound-parent ") + e.how + L" job-parent" +
                            (e.enclosing_job ? L" outer" : L""));
        ASSERT_TRUE(parent.started());
        std::map<std::string, DWORD> seen = reports(parent, {"bound", "child", "grandchild"});
        ASSERT_EQ(seen["bound"], 1u) << "the parent could not bind its child";
        opened_process child(seen["child"]), grandchild(seen["grandchild"]);
        ASSERT_NE(child.get(), (HANDLE)NULL);
        ASSERT_NE(grandchild.get(), (HANDLE)NULL);
        ASSERT_EQ(WaitForSingleObject(child.get(), 0), (DWORD)WAIT_TIMEOUT);

        ULONGLONG ended_at = GetTickCount64();
        if (e.terminate_from_here)
            TerminateProcess(parent.process(), 9);
        else
            parent.send("x");
        ASSERT_EQ(WaitForSingleObject(parent.process(), CHILD_END_LIMIT_MS), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(child.get(), CHILD_END_LIMIT_MS), WAIT_OBJECT_0) << "the child outlived its parent";
        printf("[ figures ] %s: child ended %llu ms after the parent was told to end\n", e.name,
               GetTickCount64() - ended_at);
        EXPECT_EQ(WaitForSingleObject(grandchild.get(), 0), (DWORD)WAIT_TIMEOUT) << "the grandchild went with the job";
    }
}

TEST(ChildJob, RefusedBindingIsReportedAndTheChildRunsUnbound)
{
    EXPECT_FALSE(bind_child_to_job(NULL, GetCurrentProcess()));

    HANDLE job = create_child_job();
    ASSERT_NE(job, (HANDLE)NULL);
    role_process child(L"sleeper 120000", CREATE_SUSPENDED);
    ASSERT_TRUE(child.started());
    // A handle without PROCESS_SET_QUOTA and PROCESS_TERMINATE: the system
    // refuses the binding, as it refuses one inside a job that forbids it.
    HANDLE limited = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child.process(), GetCurrentProcess(), &limited,
                                SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
    EXPECT_FALSE(bind_child_to_job(job, limited));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(limited);
    ResumeThread(child.thread());
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(child.process(), 1000), (DWORD)WAIT_TIMEOUT) << "an unbound child went with the job";
}
