// The helper threads of the clean-up and the cached folder's proof: the work
// runs on the caller and on every helper at once, no more than the
// processors allow, and every helper ends once through with it.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <set>

#include "launcher/thread_crew.h"

namespace {

// Each thread that runs the work counts itself in and waits until
// `expected` threads are in, so that the work is shown to run on all of
// them at once; the deadline only guards against a hang.
struct meeting {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE all_in = CONDITION_VARIABLE_INIT;
    std::set<DWORD> threads;
    size_t expected = 0;
    int calls = 0;
    bool everyone_met = true;
};

DWORD WINAPI meet(void *context)
{
    meeting *m = (meeting *)context;
    AcquireSRWLockExclusive(&m->lock);
    m->calls++;
    m->threads.insert(GetCurrentThreadId());
    WakeAllConditionVariable(&m->all_in);
    ULONGLONG deadline = GetTickCount64() + 60000;
    while (m->threads.size() < m->expected && GetTickCount64() < deadline)
        SleepConditionVariableSRW(&m->all_in, &m->lock, 1000, 0);
    if (m->threads.size() < m->expected)
        m->everyone_met = false;
    ReleaseSRWLockExclusive(&m->lock);
    return 0;
}

// The ids of this process's threads now.
std::set<DWORD> threads_of_this_process()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    std::set<DWORD> ids;
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        if (thread.th32OwnerProcessID == GetCurrentProcessId())
            ids.insert(thread.th32ThreadID);
    CloseHandle(snapshot);
    return ids;
}

// Whether every thread of `ids` has ended; the deadline only guards
// against a hang.
bool all_ended(const std::set<DWORD> &ids)
{
    ULONGLONG deadline = GetTickCount64() + 60000;
    for (;;) {
        std::set<DWORD> now = threads_of_this_process();
        bool any = false;
        for (DWORD id : ids)
            any = any || now.count(id) != 0;
        if (!any)
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(1);
    }
}

size_t processors()
{
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    return system.dwNumberOfProcessors;
}

TEST(ThreadCrew, WorkRunsOnTheCallerAndEveryHelperAtOnce)
{
    const struct {
        int threads;
        size_t expected; // before the processors' limit
    } cases[] = {{1, 1}, {2, 2}, {4, 4}, {9, 1 + THREAD_CREW_MAX_HELPERS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.threads);
        meeting m;
        m.expected = c.expected < processors() ? c.expected : processors();
        run_on_threads(c.threads, 64 * 1024, meet, &m);
        EXPECT_TRUE(m.everyone_met);
        EXPECT_EQ(m.threads.size(), m.expected);
        EXPECT_EQ(m.calls, (int)m.expected);
        EXPECT_EQ(m.threads.count(GetCurrentThreadId()), 1u) << "the caller is one of them";
        std::set<DWORD> helpers = m.threads;
        helpers.erase(GetCurrentThreadId());
        EXPECT_TRUE(all_ended(helpers)) << "a helper that has run its work ends";
    }
}

} // namespace
