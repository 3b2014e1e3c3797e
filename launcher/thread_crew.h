// A crew of helper threads that run one piece of work beside the thread
// that calls them, and are joined before that thread goes on. Used by the
// clean-up's listed removal and by the cached folder's proof; how the work
// is shared out is the caller's (its work function takes items under its
// own lock until none are left).
#pragma once

#include <stddef.h>
#include <windows.h>

// Helpers beside the calling thread: the callers want at most four threads
// in all, since every file call passes one system service.
#define THREAD_CREW_MAX_HELPERS 3

// Helpers started and parked until their work is given. Its fields are the
// unit's own, guarded by the lock. A crew keeps no handle: each helper's is
// closed once it is started, and the join waits for the helpers' count to
// fall to zero instead.
struct thread_crew {
    SRWLOCK lock;
    CONDITION_VARIABLE call; // the work is published
    CONDITION_VARIABLE done; // the last helper is through with it
    bool called;             // the work (or the dismissal, work null) is published
    LPTHREAD_START_ROUTINE work;
    void *context;
    int started; // helpers started
    int running; // helpers not yet through with the work
};

// Starts up to threads - 1 helpers (no more than the processors less one,
// nor THREAD_CREW_MAX_HELPERS), each with stack_bytes of stack reserved,
// parked until crew_run or crew_dismiss. A helper that cannot be started
// leaves the crew smaller; a crew of none runs its work on the caller alone.
void crew_start(thread_crew *crew, int threads, SIZE_T stack_bytes);
// Runs work(context) on every helper of the crew and on the calling thread,
// and returns once all of them have returned from it. The crew is spent
// then: its helpers touch it no more and end.
void crew_run(thread_crew *crew, LPTHREAD_START_ROUTINE work, void *context);
// Lets the parked helpers end without work, and joins them.
void crew_dismiss(thread_crew *crew);
// crew_start and crew_run at once: work(context) on up to `threads` threads,
// the caller among them.
void run_on_threads(int threads, SIZE_T stack_bytes, LPTHREAD_START_ROUTINE work, void *context);
