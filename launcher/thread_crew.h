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

// Runs work(context) on up to `threads` threads, the caller among them
// (the helpers no more than the processors less one, nor
// THREAD_CREW_MAX_HELPERS, each with stack_bytes of stack reserved), and
// returns once all of them have returned from it. A helper that cannot be
// started leaves the crew smaller; a crew of none runs the work on the
// caller alone. No thread handle is kept: the join waits for the helpers'
// count to fall to zero.
void run_on_threads(int threads, SIZE_T stack_bytes, LPTHREAD_START_ROUTINE work, void *context);
