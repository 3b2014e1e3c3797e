// The helper threads of the clean-up and of the cached folder's proof:
// started ahead or at once, parked on a condition until their work is
// published, and joined by their count.
#include "launcher/thread_crew.h"

#include "platform/system_calls.h"

// A helper's life: parked until the work (or the dismissal) is published,
// then the work once. Its last touch of the crew is the lock's release
// after the count: the joiner may return, and the crew go, at once.
static DWORD WINAPI crew_helper(void *context)
{
    thread_crew *crew = (thread_crew *)context;
    AcquireSRWLockExclusive(&crew->lock);
    while (!crew->called)
        SleepConditionVariableSRW(&crew->call, &crew->lock, INFINITE, 0);
    LPTHREAD_START_ROUTINE work = crew->work;
    void *work_context = crew->context;
    ReleaseSRWLockExclusive(&crew->lock);
    if (work != NULL)
        work(work_context);
    AcquireSRWLockExclusive(&crew->lock);
    if (--crew->running == 0)
        WakeAllConditionVariable(&crew->done);
    ReleaseSRWLockExclusive(&crew->lock);
    return 0;
}

void crew_start(thread_crew *crew, int threads, SIZE_T stack_bytes)
{
    InitializeSRWLock(&crew->lock);
    InitializeConditionVariable(&crew->call);
    InitializeConditionVariable(&crew->done);
    crew->called = false;
    crew->work = NULL;
    crew->context = NULL;
    crew->started = 0;
    crew->running = 0;
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    int helpers = threads - 1;
    if (helpers > (int)system.dwNumberOfProcessors - 1)
        helpers = (int)system.dwNumberOfProcessors - 1;
    if (helpers > THREAD_CREW_MAX_HELPERS)
        helpers = THREAD_CREW_MAX_HELPERS;
    for (int i = 0; i < helpers; i++) {
        // Counted before it can run: none is through before the work is
        // published.
        AcquireSRWLockExclusive(&crew->lock);
        crew->running++;
        ReleaseSRWLockExclusive(&crew->lock);
        HANDLE helper = CreateThread(NULL, stack_bytes, crew_helper, crew, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        AcquireSRWLockExclusive(&crew->lock);
        if (helper != NULL)
            crew->started++;
        else
            crew->running--;
        ReleaseSRWLockExclusive(&crew->lock);
        if (helper != NULL)
            system_calls.CloseHandle(helper);
    }
}

// Publishes the work (null: none) to the parked helpers, runs it here too,
// and waits until every helper is through with it.
static void call_and_join(thread_crew *crew, LPTHREAD_START_ROUTINE work, void *context)
{
    AcquireSRWLockExclusive(&crew->lock);
    crew->work = work;
    crew->context = context;
    crew->called = true;
    ReleaseSRWLockExclusive(&crew->lock);
    WakeAllConditionVariable(&crew->call);
    if (work != NULL)
        work(context);
    AcquireSRWLockExclusive(&crew->lock);
    while (crew->running > 0)
        SleepConditionVariableSRW(&crew->done, &crew->lock, INFINITE, 0);
    crew->started = 0;
    ReleaseSRWLockExclusive(&crew->lock);
}

void crew_run(thread_crew *crew, LPTHREAD_START_ROUTINE work, void *context)
{
    call_and_join(crew, work, context);
}

void crew_dismiss(thread_crew *crew)
{
    call_and_join(crew, NULL, NULL);
}

void run_on_threads(int threads, SIZE_T stack_bytes, LPTHREAD_START_ROUTINE work, void *context)
{
    thread_crew crew;
    crew_start(&crew, threads, stack_bytes);
    crew_run(&crew, work, context);
}
