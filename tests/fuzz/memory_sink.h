// The host's sink for the payload walk: an in-memory file system behind the
// walk's open, write and close, faults to inject into it, and the launcher's
// failure forms as records plus a jump back to the harness instead of the
// end of the process. The walk itself is the launcher's, unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "diagnostics/failure_table.h"
#include "payload/extraction.h"

#define SIM_TEXT_UNITS 8192

// The system error codes that the stand-in's faults give.
#define SIM_ERROR_ACCESS_DENIED 5u
#define SIM_ERROR_WRITE_FAULT 29u // a write stored nothing (ERROR_WRITE_FAULT)
#define SIM_ERROR_DISK_FULL 112u  // a write failed (ERROR_DISK_FULL)

// ---- How a run ended -------------------------------------------------------

enum sim_end {
    SIM_END_RETURNED,      // the walk returned to its caller
    SIM_END_FAIL,          // fail(which)
    SIM_END_FAIL_OS_ERROR, // fail_with_os_error(which, code)
    SIM_END_FAIL_OPEN,     // fail_open_for_writing(path)
    SIM_END_FAIL_SPEC,     // fail_spec_expansion(spec)
    SIM_END_FAIL_QUOTED_OS_ERROR, // fail_quoting_os_error(which, text, code)
    SIM_END_ABNORMAL,      // abnormal_end()
};

struct sim_stop {
    sim_end end;
    failure which;                // of fail and fail_with_os_error
    uint32_t code;                // the OS error code of fail_with_os_error
    wchar_t text[SIM_TEXT_UNITS]; // the path or path spec of the forms that print one
};

extern sim_stop sim_last_stop;

// Runs body(context) and returns once it returns or once a failure form ends
// it; sim_last_stop tells which. Every allocation made inside the body and
// not yet released is released afterwards, as the end of the process would
// release it, so a long fuzzing session does not grow.
void sim_run(void (*body)(void *), void *context);

const char *sim_end_name(sim_end end);

// The walk's decoding thread on the host (POSIX threads, a mutex and a
// condition variable), with no least content: every walk the harness gives
// it decodes on a thread of its own. What that thread allocates during a
// run is released with the run's own allocations.
extern const walk_threads sim_threads;

// ---- The in-memory file system ---------------------------------------------

enum sim_node_kind { SIM_NONE, SIM_DIRECTORY, SIM_FILE };

struct sim_file_state {
    sim_node_kind kind;
    uint64_t size;
    uint64_t content_hash; // sim_hash over every byte written since creation
    uint32_t write_calls;
    uint32_t largest_request; // the largest count handed to a write
};

// Faults for the next run; 0 disables each. Numbers count calls from 1 and
// from the last sim_fs_reset.
struct sim_faults {
    uint32_t refuse_open;    // this open fails as access denied
    uint32_t fail_write;     // this write fails with ERROR_DISK_FULL
    uint32_t empty_write;    // this write stores nothing (the sink reports ERROR_WRITE_FAULT)
    uint32_t partial_writes; // every write stores at most this many bytes
};

// Empties the file system (paths compare without regard to ASCII letter case,
// as on Windows), sets the faults and clears the counters.
void sim_fs_reset(const sim_faults *faults);
void sim_add_directory(const wchar_t *path);
sim_file_state sim_lookup(const wchar_t *path);

enum sim_refusal {
    SIM_OPENED,           // the last open succeeded
    SIM_REFUSAL_INJECTED, // sim_faults.refuse_open
    SIM_IS_DIRECTORY,     // the path names a directory
    SIM_UNDER_FILE,       // a file stands where a directory above it should be
    SIM_NO_ROOM,          // the stand-in ran out of room
};

struct sim_counters {
    uint32_t open_calls;        // opens, refused ones included
    uint32_t write_calls;
    uint32_t directories_made;  // directories the sink made above files
    uint32_t files_open;        // files not yet closed
    uint32_t files_created;     // distinct file paths that exist now
    sim_refusal refusal;        // why the last open failed
    bool table_full;            // the file system ran out of room: expectations void
    const char *violation;      // a misuse of the sink, or null
};
extern sim_counters sim_count;

// The sink over this file system: open makes the directories above the file
// as the launcher's file sink does, except where a file stands in their way.
extern const payload_sink memory_sink;

// The content hash that the file system keeps, for the expectations.
uint64_t sim_hash_start(void);
uint64_t sim_hash(uint64_t hash, const unsigned char *data, size_t count);
