// Interruption and clean-up in the parent: the child is given time to end,
// then the target directory is removed with a bounded number of attempts.
// Runs on the main thread at the end of the run and on the system's thread
// for a console event; the two may overlap and take no lock.
#include "launcher/cleanup.h"

#include <wchar.h>

#include "diagnostics/failure.h"
#include "launcher/child_launch.h"
#include "launcher/run_sequence.h"
#include "paths/text.h"

#define CHILD_GRACE_MS 5000
#define REMOVAL_ATTEMPTS 20
#define REMOVAL_PAUSE_MS 100
#define REMOVAL_PATH_UNITS 4096
// Every level adds a backslash and at least one unit of name to the path.
#define REMOVAL_MAX_DEPTH (REMOVAL_PATH_UNITS / 2)

volatile long run_interrupted;

BOOL WINAPI console_control_handler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        InterlockedExchange(&run_interrupted, 1);
        cleanup_run();
        break;
    default:
        break;
    }
    // The event goes on to the next handler; the system's default one ends
    // the process in its usual way.
    return FALSE;
}

void cleanup_run(void)
{
    HANDLE process = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&child_process, NULL);
    if (process != NULL) {
        if (WaitForSingleObject(process, CHILD_GRACE_MS) != WAIT_OBJECT_0)
            TerminateProcess(process, TERMINATED_CHILD_STATUS);
        CloseHandle(process);
    }
    if (cleanup_enabled != 1)
        return;
    for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; attempt++) {
        if (remove_tree(target_directory))
            return;
        Sleep(REMOVAL_PAUSE_MS);
    }
}

static bool is_dot_name(const wchar_t *name)
{
    return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// Removes what `path` names if it is not a directory to walk; reparse points
// are removed as links and their targets never entered.
static bool remove_leaf(const wchar_t *path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return RemoveDirectoryW(path) != 0;
    return DeleteFileW(path) != 0;
}

// Depth first, as a recursion per directory level would do it, but with one
// path buffer and a table of open searches, so that the deepest tree a path
// can name fits on any thread's stack.
bool remove_tree(const wchar_t *path)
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
    current[0] = 0;
    append_wide(current, path, ARRAY_UNITS(current));

    bool result;
    for (;;) {
        // Enter `current`: either its result is known at once, or it is a
        // directory whose first entry is now in `found`.
        DWORD attributes = GetFileAttributesW(current);
        bool entered = false;
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            result = true;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            result = remove_leaf(current, attributes);
        } else {
            size_t length = wcslen(current);
            // Room for the backslash, the asterisk and the terminator.
            if (length > REMOVAL_PATH_UNITS - 3)
                abnormal_end();
            pattern[0] = 0;
            append_wide(pattern, current, ARRAY_UNITS(pattern));
            append_wide(pattern, L"\\*", ARRAY_UNITS(pattern));
            HANDLE search = FindFirstFileW(pattern, &found);
            if (search == INVALID_HANDLE_VALUE) {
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
                if (depth == 0)
                    return result;
                level *top = &levels[depth - 1];
                top->result = top->result && result;
                current[top->length] = 0;
                have_entry = FindNextFileW(top->search, &found) != 0;
                if (!have_entry) {
                    FindClose(top->search);
                    result = RemoveDirectoryW(current) != 0 && top->result;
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
