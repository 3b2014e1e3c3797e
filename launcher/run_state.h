// The state that the console handler's thread shares with the main thread in
// the parent: one record, filled and armed by the run sequence, read and
// changed by the clean-up on either thread. Everything else of the run is
// handed on as arguments or kept in the file that uses it.
#pragma once

#include <windows.h>

#define TARGET_DIRECTORY_UNITS 4096

// How each field is published:
// - target_directory is written only before the console handler is
//   registered, and only read after: registering it is a system call that
//   completes before the system can start the handler's thread.
// - cleanup_enabled, interrupted and child_process change hands between the
//   threads; each is written with an atomic store or exchange and read with
//   an atomic load or exchange (the helpers below), never with a plain
//   access. The flags only ever change from 0 to 1.
struct run_state {
    wchar_t target_directory[TARGET_DIRECTORY_UNITS];
    // 1 once the target directory is the run's own: only then does the
    // clean-up remove it.
    long cleanup_enabled;
    // 1 once a console event began the clean-up: the main thread then writes
    // no further entry and starts no child into a folder being removed.
    long interrupted;
    // A handle of the running child for the clean-up, or null. The main thread
    // waits on a handle of its own; whichever clean-up takes this one out is
    // the only one to use and close it.
    HANDLE child_process;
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
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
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
