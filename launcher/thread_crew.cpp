// The helper threads of the clean-up and of the cached folder's proof:
// started ahead or at once, parked on a condition until their work is
// published, and joined through the system-call table's wait.
#include "launcher/thread_crew.h"

#include "platform/system_calls.h"

// A helper's life: parked until the work (or the dismissal) is published,
// then the work once.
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
    return 0;
}

void crew_start(thread_crew *crew, int threads, SIZE_T stack_bytes)
{
    InitializeSRWLock(&crew->lock);
    InitializeConditionVariable(&crew->call);
    crew->called = false;
    crew->work = NULL;
    crew->context = NULL;
    crew->started = 0;
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    int helpers = threads - 1;
    if (helpers > (int)system.dwNumberOfProcessors - 1)
        helpers = (int)system.dwNumberOfProcessors - 1;
    if (helpers > THREAD_CREW_MAX_HELPERS)
        helpers = THREAD_CREW_MAX_HELPERS;
    for (int i = 0; i < helpers; i++) {
        HANDLE helper = CreateThread(NULL, stack_bytes, crew_helper, crew, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (helper != NULL)
            crew->helpers[crew->started++] = helper;
    }
}

// Publishes the work (null: none) to the parked helpers, runs it here too,
// and joins them.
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
    // Not the table's WaitForSingleObject, which stands for the wait on the
    // child.
    if (crew->started > 0)
        system_calls.WaitForMultipleObjects((DWORD)crew->started, crew->helpers, TRUE, INFINITE);
    for (int i = 0; i < crew->started; i++)
        system_calls.CloseHandle(crew->helpers[i]);
    crew->started = 0;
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
