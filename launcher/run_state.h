// The state that the console handler's thread shares with the main thread in
// the parent: one record, filled and armed by the run sequence, read and
// changed by the clean-up on either thread. Everything else of the run is
// handed on as arguments or kept in the file that uses it.
#pragma once

#include <windows.h>

#include "payload/format.h"

// How each field is published:
// - target_directory is written only before the console handler is
//   registered, and only read after: registering it is a system call that
//   completes before the system can start the handler's thread.
// - cleanup_enabled, interrupted, folder_busy, child_process and
//   folder_hold change hands between the threads; each is written with an
//   atomic store or exchange and read with an atomic load or exchange (the
//   helpers below), never with a plain access. cleanup_enabled and
//   interrupted only ever change from 0 to 1.
struct run_state {
    wchar_t target_directory[PAYLOAD_FULL_PATH_MAX_UNITS];
    // 1 once the target directory is the run's own: only then does the
    // clean-up remove it.
    long cleanup_enabled;
    // 1 once a console event began the clean-up: the main thread then makes
    // no folder, writes no further piece and starts no child.
    long interrupted;
    // 1 while the main thread makes the folder or writes into it, 0 before
    // and after. Set before the main thread looks at `interrupted` and
    // cleared once it has stopped, so that the handler, which sets
    // `interrupted` before it looks here, waits for it and then removes a
    // folder that nothing writes into any more (a folder made in that time
    // is armed by then).
    long folder_busy;
    // A handle of the running child for the clean-up, or null. The main thread
    // waits on a handle of its own; whichever clean-up takes this one out is
    // the only one to use and close it.
    HANDLE child_process;
    // 1 once the run's folder is a cached one that later runs use: the
    // clean-up then closes its hold and removes nothing. Set by the main
    // thread while folder_busy is set, so the handler sees it before it
    // cleans up.
    long folder_kept;
    // The hold on the run's folder that tells a sweeper the run is alive
    // (run_claim.h), or null; the clean-up that takes it out closes it.
    HANDLE folder_hold;
};

// The run's one record. It is process-wide only because the console handler
// receives nothing but the event; every other reader is given it.
extern run_state shared_run;

inline void set_run_flag(long *flag)
{
    __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
}

inline bool run_flag_set(const long *flag)
{
    return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
}

inline void set_folder_busy(run_state *run, bool busy)
{
    __atomic_store_n(&run->folder_busy, busy ? 1 : 0, __ATOMIC_SEQ_CST);
}

inline bool folder_busy(const run_state *run)
{
    return __atomic_load_n(&run->folder_busy, __ATOMIC_SEQ_CST) != 0;
}

inline void hand_hold_to_cleanup(run_state *run, HANDLE hold)
{
    __atomic_store_n(&run->folder_hold, hold, __ATOMIC_SEQ_CST);
}

inline HANDLE take_hold_from_cleanup(run_state *run)
{
    return __atomic_exchange_n(&run->folder_hold, (HANDLE)NULL, __ATOMIC_SEQ_CST);
}

inline void hand_child_to_cleanup(run_state *run, HANDLE child)
{
    __atomic_store_n(&run->child_process, child, __ATOMIC_SEQ_CST);
}

// Takes the child's handle out of the record; null when there is none or the
// other thread took it first.
inline HANDLE take_child_from_cleanup(run_state *run)
{
    return __atomic_exchange_n(&run->child_process, (HANDLE)NULL, __ATOMIC_SEQ_CST);
}
