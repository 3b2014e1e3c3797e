// Interruption and clean-up in the parent: the child is given time to end,
// then the target directory is removed, again while what keeps it can pass.
// Runs on the main thread at the end of the run and on the system's thread
// for a console event; the two may overlap and take no lock: the record's
// fields are published as run_state.h says.
#include "launcher/cleanup.h"

#include <wchar.h>

#include "diagnostics/failure.h"
#include "paths/text.h"
#include "platform/system_calls.h"

// The child saw the same console event as the parent. 5 s is the time the
// system itself gives a console program to end after a close, log-off or
// shut-down event before it ends it: a child that ends in the time the
// system would give it keeps its own exit code.
#define CHILD_GRACE_MS 5000
// A child that has just ended can still keep its files for a moment (its
// image mapping, the library it loaded, a scanner or indexer that opened a
// new file, a process it started that holds one open). 20 attempts with a
// 100 ms pause after each give those 2 s in all, and bound what a file held
// for good costs the parent's exit.
#define REMOVAL_ATTEMPTS 20
#define REMOVAL_PAUSE_MS 100
#define REMOVAL_PATH_UNITS 4096
// Every level adds a backslash and at least one unit of name to the path.
#define REMOVAL_MAX_DEPTH (REMOVAL_PATH_UNITS / 2)

BOOL WINAPI console_control_handler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        set_run_flag(&shared_run.interrupted);
        cleanup_run(&shared_run);
        break;
    default:
        break;
    }
    // The event goes on to the next handler; the system's default one ends
    // the process in its usual way.
    return FALSE;
}

void cleanup_run(run_state *run)
{
    HANDLE process = take_child_from_cleanup(run);
    if (process != NULL) {
        if (system_calls.WaitForSingleObject(process, CHILD_GRACE_MS) != WAIT_OBJECT_0)
            system_calls.TerminateProcess(process, TERMINATED_CHILD_STATUS);
        system_calls.CloseHandle(process);
    }
    if (!run_flag_set(&run->cleanup_enabled))
        return;
    for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; attempt++) {
        bool worth_retrying = false;
        if (remove_tree(run->target_directory, &worth_retrying) || !worth_retrying)
            return;
        system_calls.Sleep(REMOVAL_PAUSE_MS);
    }
}

// The errors after which a later attempt can succeed: a file that another
// process holds open or mapped (sharing, lock, access), a read-only one the
// user may yet change, a folder whose last files were deleted while still
// open elsewhere (they stay until their last handle closes, and the folder
// reports itself not empty until then), and a path that the clean-up on the
// other thread removed first (the next attempt finds it gone). Anything else
// (a name the system refuses, a path too long for it, a device that cannot
// delete) fails the same way every time.
static bool removal_can_pass(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DIR_NOT_EMPTY:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return true;
    default:
        return false;
    }
}

static bool is_dot_name(const wchar_t *name)
{
    return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// Removes what `path` names if it is not a directory to walk; reparse points
// are removed as links and their targets never entered.
static bool remove_leaf(const wchar_t *path, DWORD attributes, bool *worth_retrying)
{
    BOOL removed = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                       ? system_calls.RemoveDirectoryW(path)
                       : system_calls.DeleteFileW(path);
    if (!removed && removal_can_pass(GetLastError()))
        *worth_retrying = true;
    return removed != 0;
}

// Depth first, as a recursion per directory level would do it, but with one
// path buffer and a table of open searches, so that the deepest tree a path
// can name fits on any thread's stack.
bool remove_tree(const wchar_t *path, bool *worth_retrying)
{
    struct level {
        HANDLE search;
        size_t length; // of the directory's path in `current`
        bool result;
    };
    level levels[REMOVAL_MAX_DEPTH];
    int depth = 0;
    wchar_t current[REMOVAL_PATH_UNITS];
    wchar_t pattern[REMOVAL_PATH_UNITS];
    WIN32_FIND_DATAW found;
    bool retry = false;
    current[0] = 0;
    append_wide(current, path, ARRAY_UNITS(current));

    bool result;
    for (;;) {
        // Enter `current`: either its result is known at once, or it is a
        // directory whose first entry is now in `found`.
        DWORD attributes = system_calls.GetFileAttributesW(current);
        bool entered = false;
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            result = true;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            result = remove_leaf(current, attributes, &retry);
        } else {
            size_t length = wcslen(current);
            // Room for the backslash, the asterisk and the terminator.
            if (length > REMOVAL_PATH_UNITS - 3)
                abnormal_end();
            pattern[0] = 0;
            append_wide(pattern, current, ARRAY_UNITS(pattern));
            append_wide(pattern, L"\\*", ARRAY_UNITS(pattern));
            HANDLE search = system_calls.FindFirstFileW(pattern, &found);
            if (search == INVALID_HANDLE_VALUE) {
                if (removal_can_pass(GetLastError()))
                    retry = true;
                result = false;
            } else {
                if (depth >= REMOVAL_MAX_DEPTH)
                    abnormal_end();
                levels[depth].search = search;
                levels[depth].length = length;
                levels[depth].result = true;
                depth++;
                entered = true;
            }
        }

        // Go on with the innermost open directory until an entry to enter is
        // found, finishing every directory whose entries are used up.
        bool have_entry = entered;
        for (;;) {
            if (!have_entry) {
                if (depth == 0) {
                    if (!result && worth_retrying != NULL)
                        *worth_retrying = retry;
                    return result;
                }
                level *top = &levels[depth - 1];
                top->result = top->result && result;
                current[top->length] = 0;
                have_entry = system_calls.FindNextFileW(top->search, &found) != 0;
                if (!have_entry) {
                    system_calls.FindClose(top->search);
                    BOOL removed = system_calls.RemoveDirectoryW(current);
                    // A folder whose entries failed is not empty for a reason
                    // of their own, already counted; one whose entries all
                    // went counts by its own error.
                    if (!removed && top->result && removal_can_pass(GetLastError()))
                        retry = true;
                    result = removed != 0 && top->result;
                    depth--;
                    continue;
                }
            }
            if (is_dot_name(found.cFileName)) {
                have_entry = false;
                result = true; // a skipped name changes nothing
                continue;
            }
            level *top = &levels[depth - 1];
            current[top->length] = 0;
            append_wide(current, L"\\", ARRAY_UNITS(current));
            append_wide(current, found.cFileName, ARRAY_UNITS(current));
            break;
        }
    }
}
