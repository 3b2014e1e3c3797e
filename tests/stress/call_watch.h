// Watching the launcher's system calls from inside the stress-test program:
// the launcher library linked into it makes the calls below through its
// system-call table, whose entries the program points at wrappers. The
// wrappers track the process handles that the launcher gets and closes, and
// record the folders it asks to create. The test's own calls stay unwatched.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Installs the wrappers below in the launcher's system-call table, once.
void install_call_watch(void);

// --- Process handles -------------------------------------------------------
// Every process handle that CreateProcessW or DuplicateHandle gives this
// process is live until CloseHandle takes it. A faulty call on any handle
// (closing one that is no longer open, waiting on it, terminating through
// it, reading an exit code from it) fails in the system with
// ERROR_INVALID_HANDLE, and the wrapper records that.
struct handle_census {
    long created;         // process handles handed out
    long closed;          // of those, closed
    long live;            // created - closed, as the tracker counts them
    long invalid_uses;    // calls that met a closed or never-opened handle
    std::string first_fault; // what the first invalid use was
};
handle_census take_handle_census(void);
void reset_handle_census(void);

// Process id of the newest process that CreateProcessW started, 0 before.
DWORD last_started_process_id(void);

// Makes the wrappers of WaitForSingleObject and CloseHandle pause for a
// pseudo-random moment (0 to `max_spin` yields) before and after the real
// call on a process handle, widening the windows in which two threads can
// meet. 0 turns it off.
void set_handle_jitter(unsigned max_spin);

// --- Folder creation -------------------------------------------------------
struct directory_call {
    size_t length; // of the path passed to CreateDirectoryW
    bool made;
    DWORD error;   // GetLastError after a failed call
};
// Starts recording CreateDirectoryW calls whose path begins with `prefix`.
void record_directory_calls(const std::wstring &prefix);
std::vector<directory_call> recorded_directory_calls(void);
void stop_recording_directory_calls(void);
