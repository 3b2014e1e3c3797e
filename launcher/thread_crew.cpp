// The helper threads of the clean-up and of the cached folder's proof:
// started with the work, which the caller runs too, and joined by their
// count.
#include "launcher/thread_crew.h"

#include "platform/system_calls.h"

namespace {

// The work and the helpers still in it, guarded by the lock; on the
// caller's stack until the join.
struct thread_crew {
    SRWLOCK lock;
    CONDITION_VARIABLE done; // the last helper is through with the work
    LPTHREAD_START_ROUTINE work;
    void *context;
    int running;
};

// A helper's life: the work once. Its last touch of the crew is the lock's
// release after the count: the joiner may return, and the crew go, at once.
DWORD WINAPI crew_helper(void *context)
{
    thread_crew *crew = (thread_crew *)context;
    crew->work(crew->context);
    AcquireSRWLockExclusive(&crew->lock);
    if (--crew->running == 0)
        WakeAllConditionVariable(&crew->done);
    ReleaseSRWLockExclusive(&crew->lock);
    return 0;
}

} // namespace

void run_on_threads(int threads, SIZE_T stack_bytes, LPTHREAD_START_ROUTINE work, void *context)
{
    thread_crew crew;
    InitializeSRWLock(&crew.lock);
    InitializeConditionVariable(&crew.done);
    crew.work = work;
    crew.context = context;
    crew.running = 0;
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    int helpers = threads - 1;
    if (helpers > (int)system.dwNumberOfProcessors - 1)
        helpers = (int)system.dwNumberOfProcessors - 1;
    if (helpers > THREAD_CREW_MAX_HELPERS)
        helpers = THREAD_CREW_MAX_HELPERS;
    for (int i = 0; i < helpers; i++) {
        // Counted before it can run: its count never falls before it rose.
        AcquireSRWLockExclusive(&crew.lock);
        crew.running++;
        ReleaseSRWLockExclusive(&crew.lock);
        HANDLE helper = CreateThread(NULL, stack_bytes, crew_helper, &crew, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (helper != NULL) {
            system_calls.CloseHandle(helper);
            continue;
        }
        AcquireSRWLockExclusive(&crew.lock);
        crew.running--;
        ReleaseSRWLockExclusive(&crew.lock);
    }
    work(context);
    AcquireSRWLockExclusive(&crew.lock);
    while (crew.running > 0)
        SleepConditionVariableSRW(&crew.done, &crew.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&crew.lock);
}
