// The walk's decoding thread on Windows, started with CreateThread; the lock
// and the condition variable are the process's own. One walk, so one
// thread, at a time.
#include "payload/decode_thread.h"

#include <windows.h>

#include "platform/system_calls.h"

// The least content (bytes) decoded on a thread of its own. Under Wine
// CreateThread blocks its caller 0.2 to 4 ms and the thread runs 1.5 to
// 10 ms later (measured on a loaded machine), while decoding 4 MiB, which
// the thread takes off the writes, takes about 8 ms.
#define DECODE_THREAD_FROM_BYTES (4u << 20)
// Reserved, not committed: zstd's block decoder keeps its tables in its
// context, and its frames on the stack stay within a few KiB.
#define DECODE_THREAD_STACK_BYTES (256u << 10)

namespace {

struct decoding_thread {
    void (*body)(void *argument);
    void *argument;
};

decoding_thread started;
SRWLOCK ring_lock = SRWLOCK_INIT;
CONDITION_VARIABLE ring_changed = CONDITION_VARIABLE_INIT;

DWORD WINAPI run_body(void *)
{
    started.body(started.argument);
    return 0;
}

bool start(void *, void (*body)(void *argument), void *argument)
{
    started.body = body;
    started.argument = argument;
    HANDLE thread = CreateThread(NULL, DECODE_THREAD_STACK_BYTES, run_body, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 NULL);
    if (thread == NULL)
        return false;
    // Nothing waits for its end: the thread ends on its own.
    system_calls.CloseHandle(thread);
    return true;
}

void lock(void *)
{
    AcquireSRWLockExclusive(&ring_lock);
}

void unlock(void *)
{
    ReleaseSRWLockExclusive(&ring_lock);
}

void wait(void *)
{
    SleepConditionVariableSRW(&ring_changed, &ring_lock, INFINITE, 0);
}

void wake(void *)
{
    WakeAllConditionVariable(&ring_changed);
}

} // namespace

const walk_threads decode_thread = {NULL, DECODE_THREAD_FROM_BYTES, start, lock, unlock, wait, wake};
