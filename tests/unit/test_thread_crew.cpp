// The helper threads of the clean-up and the cached folder's proof: the work
// runs on the caller and on every helper at once, no more than the
// processors allow, and a crew started ahead runs it once given, or ends
// when dismissed.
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

// The threads of now that were not there before.
std::set<DWORD> threads_beyond(const std::set<DWORD> &before)
{
    std::set<DWORD> added;
    for (DWORD id : threads_of_this_process())
        if (before.count(id) == 0)
            added.insert(id);
    return added;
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
    }
}

TEST(ThreadCrew, HelpersStartedAheadWaitForTheirWorkOrTheirDismissal)
{
    if (processors() < 2)
        GTEST_SKIP() << "one processor: a crew has no helper";
    meeting m;
    m.expected = 4 < processors() ? 4 : processors();
    std::set<DWORD> before = threads_of_this_process();
    thread_crew crew;
    crew_start(&crew, 4, 64 * 1024);
    ASSERT_EQ((size_t)crew.started + 1, m.expected);
    std::set<DWORD> helpers = threads_beyond(before);
    EXPECT_EQ(helpers.size(), (size_t)crew.started) << "parked helpers";
    crew_run(&crew, meet, &m);
    EXPECT_TRUE(m.everyone_met);
    EXPECT_EQ(m.calls, (int)m.expected);
    helpers.insert(GetCurrentThreadId());
    EXPECT_EQ(m.threads, helpers) << "the work ran on the parked helpers and the caller";
    helpers.erase(GetCurrentThreadId());
    EXPECT_EQ(crew.started, 0) << "a crew that has run is spent";
    EXPECT_TRUE(all_ended(helpers)) << "a helper that has run its work ends";

    before = threads_of_this_process();
    thread_crew dismissed;
    crew_start(&dismissed, 4, 64 * 1024);
    std::set<DWORD> parked = threads_beyond(before);
    ASSERT_EQ(parked.size(), (size_t)dismissed.started);
    crew_dismiss(&dismissed);
    EXPECT_EQ(dismissed.started, 0);
    EXPECT_TRUE(all_ended(parked)) << "a dismissed helper ends";
}

} // namespace
