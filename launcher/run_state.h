// The state that the console handler's thread shares with the main thread in
// the parent: one record, filled and armed by the run sequence, read and
// changed by the clean-up on either thread. Everything else of the run is
// handed on as arguments or kept in the file that uses it.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "payload/format.h"
#include "payload/payload_format.h"

// How each field is published:
// - target_directory is written only before the console handler is
//   registered, and only read after: registering it is a system call that
//   completes before the system can start the handler's thread.
// - written_entries is written by the main thread before it sets
//   cleanup_enabled, and read by a clean-up only once it has seen
//   cleanup_enabled set: the atomic store and load order the two.
// - cleanup_enabled, interrupted, folder_busy, cleanup_busy,
//   interrupt_claimed, child_process, folder_hold and child_exit change
//   hands between the threads; each is written with an atomic store,
//   exchange or compare-exchange and read with an atomic load or exchange
//   (the helpers below), never with a plain access. cleanup_enabled,
//   interrupted and interrupt_claimed only ever change from 0 to 1, and
//   child_exit only once, from 0.
// - run_host_folder and run_host_path are written by the main thread while
//   run_host_recorded is 0 and before it sets it to 1, and read by the one
//   clean-up that takes it back to 0 (take_run_host). The main thread
//   records a host only with folder_busy set and `interrupted` not, and
//   records one anew only after it took the last one back itself (a repair),
//   so no clean-up still reads the paths when they are written again.
// - child_go changes only by the compare-exchanges below: from
//   CHILD_GO_NONE to CHILD_GO_WAITING by the main thread before it starts a
//   child that waits for the go, then once, by whichever thread comes first,
//   to CHILD_GO_GIVEN (the main thread, right before it gives the go) or to
//   CHILD_GO_REFUSED (a clean-up, which then ends the child at once).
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
    // 1 while the main thread runs its own clean-up at the run's end, 0
    // before and after; set before it looks at `interrupted`, so that the
    // handler, which sets `interrupted` before it looks here, either waits
    // for that clean-up to end or finds the main thread leaving the folder
    // to it. Two clean-ups never race over one folder's removal.
    long cleanup_busy;
    // 1 once a console event's handler took the interrupted run's end upon
    // itself; a further event's handler leaves it that work.
    long interrupt_claimed;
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
    // The child's exit code with CHILD_EXIT_KNOWN set, once whichever
    // thread saw the child end first published it; 0 before.
    uint64_t child_exit;
    // The payload's index at its first entry, as the walk begins to write
    // it (index_cursor null: the run writes no payload), so that the
    // clean-up removes what the walk wrote by its list.
    payload_index written_entries;
    // Whether the child waits for the parent's go before it loads anything
    // (child_go_state): a child started while the payload is still being
    // written. A clean-up that finds it waiting ends it without its grace
    // time, and the go is never given after that.
    long child_go;
    // The run's own child host in a folder that stays (a cached run's,
    // `.mervax-host.<token>.exe`): the folder and the host's full path,
    // recorded before the host is written, and 1 in run_host_recorded while
    // a clean-up has yet to remove it once the child has ended.
    wchar_t run_host_folder[PAYLOAD_FULL_PATH_MAX_UNITS];
    wchar_t run_host_path[PAYLOAD_FULL_PATH_MAX_UNITS];
    long run_host_recorded;
};

enum child_go_state {
    CHILD_GO_NONE,    // the child waits for nothing, or there is none
    CHILD_GO_WAITING, // started, waiting for the go
    CHILD_GO_GIVEN,   // the go is given: the child runs as any child does
    CHILD_GO_REFUSED, // a clean-up came first: the child is ended, never let go
};

#define CHILD_EXIT_KNOWN (1ull << 32)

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

inline void set_cleanup_busy(run_state *run, bool busy)
{
    __atomic_store_n(&run->cleanup_busy, busy ? 1 : 0, __ATOMIC_SEQ_CST);
}

inline bool cleanup_busy(const run_state *run)
{
    return __atomic_load_n(&run->cleanup_busy, __ATOMIC_SEQ_CST) != 0;
}

// True for the first caller only.
inline bool claim_interrupt(run_state *run)
{
    return __atomic_exchange_n(&run->interrupt_claimed, 1, __ATOMIC_SEQ_CST) == 0;
}

// The first code published stays: both threads read the same ended child.
inline void publish_child_exit(run_state *run, uint32_t code)
{
    uint64_t unknown = 0;
    __atomic_compare_exchange_n(&run->child_exit, &unknown, CHILD_EXIT_KNOWN | code, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
}

// The published code; false while no thread has seen the child end.
inline bool child_exit_known(const run_state *run, uint32_t *code)
{
    uint64_t value = __atomic_load_n(&run->child_exit, __ATOMIC_SEQ_CST);
    *code = (uint32_t)value;
    return (value & CHILD_EXIT_KNOWN) != 0;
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

inline void expect_child_go(run_state *run)
{
    __atomic_store_n(&run->child_go, (long)CHILD_GO_WAITING, __ATOMIC_SEQ_CST);
}

// True when the child was waiting and is now to be let go (or ended, for
// `to` CHILD_GO_REFUSED) by the caller alone.
inline bool settle_child_go(run_state *run, child_go_state to)
{
    long waiting = CHILD_GO_WAITING;
    return __atomic_compare_exchange_n(&run->child_go, &waiting, (long)to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

inline void publish_run_host(run_state *run)
{
    __atomic_store_n(&run->run_host_recorded, 1, __ATOMIC_SEQ_CST);
}

// True for the one caller that is to remove the recorded host.
inline bool take_run_host(run_state *run)
{
    return __atomic_exchange_n(&run->run_host_recorded, 0, __ATOMIC_SEQ_CST) != 0;
}
