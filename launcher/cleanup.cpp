// Interruption and clean-up in the parent: the child is given time to end,
// then the run's folder is removed, again while what keeps it can pass.
// Runs on the main thread at the end of the run and on the system's thread
// for a console event (and on whichever thread a failure is met); they may
// overlap and take no lock: the record's fields are published as
// run_state.h says.
#include "launcher/cleanup.h"

#include <stdlib.h>
#include <wchar.h>

#include "build_config/build_config.h"
#include "launcher/run_claim.h"
#include "launcher/thread_crew.h"
#include "payload/descriptor.h"
#include "payload/entry_path.h"
#include "payload/format.h"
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
// Every level adds a backslash and at least one unit of name to the path.
#define REMOVAL_MAX_DEPTH ((int)(PAYLOAD_FULL_PATH_MAX_UNITS / 2))
// How long the handler waits for the main thread to stop making or writing
// the folder: it stops between two pieces of at most 32 KiB, so this only
// runs out on a write the system keeps for seconds; the removal then goes
// ahead regardless.
#define QUIET_WAIT_MS 5000

// The main thread stops at its next piece once `interrupted` is set; the
// folder is removed only after that, so that nothing it writes afterwards
// stays behind when the process ends right after the handler.
static void wait_for_quiet_folder(run_state *run)
{
    ULONGLONG deadline = GetTickCount64() + QUIET_WAIT_MS;
    while (folder_busy(run) && GetTickCount64() < deadline)
        system_calls.Sleep(1);
}

// The main thread's clean-up at the run's end has the folder's removal in
// hand; the handler's waits for it rather than racing it for the claim.
static void wait_for_main_cleanup(run_state *run)
{
    while (cleanup_busy(run))
        system_calls.Sleep(1);
}

// Parks a thread that must not end the process: the thread that ends the
// interrupted run ends the process with it.
[[noreturn]] static void park_thread(void)
{
    for (;;)
        system_calls.Sleep(INFINITE);
}

void leave_interrupted_run_to_handler(run_state *run)
{
    if (run_flag_set(&run->interrupted))
        park_thread();
}

uint32_t interrupt_run(run_state *run)
{
    set_run_flag(&run->interrupted);
    wait_for_quiet_folder(run);
    wait_for_main_cleanup(run);
    cleanup_run(run);
    uint32_t code = 0;
    if (!child_exit_known(run, &code))
        code = TERMINATED_CHILD_STATUS;
    return code;
}

BOOL WINAPI console_control_handler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // A second event (a second Ctrl+C, a close after it) waits for the
        // first one's end instead of ending the process in its midst.
        if (!claim_interrupt(&shared_run)) {
            set_run_flag(&shared_run.interrupted);
            park_thread();
        }
        // The process ends here, so that neither the system's default
        // handler nor the main thread ends it with another code, or before
        // the folder is gone.
        exit((int)interrupt_run(&shared_run));
    default:
        break;
    }
    // Not one of the run's events: the next handler's.
    return FALSE;
}

// The listed files' removal, shared by the threads that do it: each takes
// the next entry under the lock and removes it outside it.
struct listed_removal {
    const removal_root *root;
    SRWLOCK lock;
    payload_index next; // the next entry to take
    bool exhausted;     // the last entry was taken
    // The first entry that stopped the removal (a file gone, a path too
    // long), or null: the directories' pass ends there.
    const unsigned char *stopped_at;
    // The run's host, removed once the list is used up (null: none, or
    // taken already).
    const wchar_t *host;
};

// The next entry into entry, and where its record begins into at; false
// once the list is used up or the removal stopped. Once the list is used
// up, a removal not stopped hands out the host, as an entry of its own
// (*at null).
static bool take_listed_entry(listed_removal *work, payload_entry *entry, const unsigned char **at)
{
    AcquireSRWLockExclusive(&work->lock);
    bool taken = !work->exhausted && work->stopped_at == NULL && !payload_index_at_end(&work->next);
    if (taken) {
        *at = work->next.index_cursor;
        // The index was read whole before the folder was made, so no
        // record ends the process here.
        read_payload_entry(&work->next, entry);
        work->exhausted = (entry->flags & PAYLOAD_FLAG_LAST_ENTRY) != 0;
    } else if (work->stopped_at == NULL && work->host != NULL) {
        *at = NULL;
        taken = true;
    }
    ReleaseSRWLockExclusive(&work->lock);
    return taken;
}

// The host's path, once: of the threads one takes it.
static const wchar_t *take_listed_host(listed_removal *work)
{
    AcquireSRWLockExclusive(&work->lock);
    const wchar_t *host = work->host;
    work->host = NULL;
    ReleaseSRWLockExclusive(&work->lock);
    return host;
}

static void stop_listed_removal(listed_removal *work, const unsigned char *at)
{
    AcquireSRWLockExclusive(&work->lock);
    if (work->stopped_at == NULL || at < work->stopped_at)
        work->stopped_at = at;
    ReleaseSRWLockExclusive(&work->lock);
}

// A thread's share of the listed files (context the listed_removal). It
// stops at the first file that is gone: the walk wrote none after it (it
// was stopped, or failed there), or what is left is the walk's to find. A
// path that does not fit stops it too, as it stopped the walk, which ended
// the run at that entry.
static DWORD WINAPI remove_listed_files(void *context)
{
    listed_removal *work = (listed_removal *)context;
    const removal_root *root = work->root;
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    payload_entry entry;
    const unsigned char *at = NULL;
    while (take_listed_entry(work, &entry, &at)) {
        DWORD error = ERROR_SUCCESS;
        if (at == NULL) {
            // What keeps it for a moment after the child's end is waited
            // out by the walk that follows, which finds it still there.
            const wchar_t *host = take_listed_host(work);
            if (host != NULL)
                delete_entry_inside(root, host, &error);
            continue;
        }
        if (root->path_units + 1 + entry.name_units + 1 > PAYLOAD_FULL_PATH_MAX_UNITS) {
            stop_listed_removal(work, at);
            break;
        }
        form_entry_path(root->path, &entry, path, PAYLOAD_FULL_PATH_MAX_UNITS);
        if (delete_entry_inside(root, path, &error) && error != ERROR_SUCCESS) {
            stop_listed_removal(work, at);
            break;
        }
    }
    return 0;
}

// The threads that remove a long list. Under Wine every deletion is a
// request that the one server thread carries out in turn, and a checked
// one makes three more requests (the open, the final path, the
// disposition) whose own work is the client's: on four threads that work
// overlaps the server's, and a thousand checked deletions take the time
// of a thousand plain ones, which one thread takes a third longer for.
// More threads add nothing once the server is busy all the time.
#define REMOVAL_THREADS 4
// Helpers pay from this many entries on: a shorter list is done before a
// thread has started (under Wine a start costs about as much as a
// deletion, several on a loaded machine). They are started at the
// clean-up, not ahead while the parent waits for its child, though they
// would cost the clean-up nothing to call then: under Wine each thread,
// parked or not, commits about a megabyte (its stack and the system's for
// it), which the parent would keep for as long as the application runs.
#define REMOVAL_THREAD_MIN_ENTRIES 64
// The thread's frames: its path and the final path of the entry it checks
// (read_only_removal.h), with room to spare for the system's calls.
#define REMOVAL_THREAD_STACK_BYTES (256 * 1024)

// The listed entries, counted up to `limit`.
static int listed_entry_count(payload_index index, int limit)
{
    int count = 0;
    while (!payload_index_at_end(&index) && count < limit) {
        payload_entry entry;
        read_payload_entry(&index, &entry);
        count++;
        if (entry.flags & PAYLOAD_FLAG_LAST_ENTRY)
            break;
    }
    return count;
}

// The listed files on this thread and, for a long list, helpers beside it.
static void remove_listed_files_on_threads(listed_removal *work)
{
    bool long_list = listed_entry_count(work->next, REMOVAL_THREAD_MIN_ENTRIES) >= REMOVAL_THREAD_MIN_ENTRIES;
    run_on_threads(long_list ? REMOVAL_THREADS : 1, REMOVAL_THREAD_STACK_BYTES, remove_listed_files, work);
}

// The directories of `path`, a full path below the root, that are longer
// than `keep` units (a backslash of path lies there), deepest first, each
// through a checked handle (read_only_removal.h). A directory that is not
// empty refuses its deletion and stays, and so does every one above it:
// the walk that follows finds what is in it.
static void remove_directories_beyond(const removal_root *root, wchar_t *path, size_t keep)
{
    for (size_t end = wcslen(path); end > keep;) {
        if (path[--end] != L'\\')
            continue;
        if (end == keep)
            return;
        path[end] = 0;
        DWORD error = ERROR_SUCCESS;
        if (!delete_entry_inside(root, path, &error))
            return;
    }
}

// The length of the longest directory that both full paths name, up to its
// last backslash (the root's at the least, which both begin with).
static size_t shared_directory_units(const wchar_t *a, const wchar_t *b)
{
    size_t shared = 0;
    for (size_t i = 0; a[i] != 0 && a[i] == b[i]; i++)
        if (a[i] == L'\\')
            shared = i;
    return shared;
}

// The directories that the listed entries before `end` (null: all of them)
// lie in, each once the list has left it: the packer orders a directory's
// entries together, so each is tried once, after its files.
static void remove_listed_directories(const removal_root *root, payload_index index, const unsigned char *end)
{
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    wchar_t previous[PAYLOAD_FULL_PATH_MAX_UNITS];
    previous[0] = 0;
    while (!payload_index_at_end(&index) && index.index_cursor != end) {
        payload_entry entry;
        read_payload_entry(&index, &entry);
        if (root->path_units + 1 + entry.name_units + 1 > PAYLOAD_FULL_PATH_MAX_UNITS)
            break;
        form_entry_path(root->path, &entry, path, PAYLOAD_FULL_PATH_MAX_UNITS);
        if (previous[0] != 0)
            remove_directories_beyond(root, previous, shared_directory_units(previous, path));
        wmemcpy(previous, path, wcslen(path) + 1);
        if (entry.flags & PAYLOAD_FLAG_LAST_ENTRY)
            break;
    }
    if (previous[0] != 0)
        remove_directories_beyond(root, previous, root->path_units);
}

// What the walk wrote, by the payload's list, each entry with the checks
// of every removal (read_only_removal.h), under the folder's claim: the
// files in the order they were written and after them the child host that
// the run wrote beside them (a long list on several threads), then the
// directories the list made. The listing of the folder that
// follows then finds only the marker, unless the application added
// something, and the walk over the folder goes only where it did: a
// directory it added to refuses its deletion here as not empty. A listing
// costs about a tenth of the deletions it saves a look for.
void remove_written_entries(const removal_root *root, void *context)
{
    const run_state *run = (const run_state *)context;
    if (run->written_entries.index_cursor == NULL)
        return;
    wchar_t host[PAYLOAD_FULL_PATH_MAX_UNITS];
    bool has_host = !(build_options() & LAUNCHER_OPTION_PROGRAM) &&
                    join_run_path(host, PAYLOAD_FULL_PATH_MAX_UNITS, root->path, L"" RUN_HOST_NAME);
    listed_removal work = {root, SRWLOCK_INIT, run->written_entries, false, NULL, has_host ? host : NULL};
    remove_listed_files_on_threads(&work);
    remove_listed_directories(root, run->written_entries, work.stopped_at);
}

// The run's own folder: its hold closed, then claimed, what the walk wrote
// removed by its list, and the rest with the marker last (run_claim.h), so
// that what stays can still be proven by the sweep of a later start.
static bool remove_run_folder(run_state *run, bool *worth_retrying)
{
    HANDLE hold = take_hold_from_cleanup(run);
    return remove_own_run_folder(run->target_directory, hold == NULL ? INVALID_HANDLE_VALUE : hold,
                                 remove_below_root, worth_retrying, remove_written_entries, run);
}

void remove_run_host(run_state *run)
{
    if (!take_run_host(run))
        return;
    removal_root root;
    DWORD error = ERROR_SUCCESS;
    if (!open_removal_root(run->run_host_folder, &root, &error))
        return;
    // Deleted through a handle checked to reach the host itself in the
    // folder, as every removal is (read_only_removal.h): a link put in its
    // place is not followed. What keeps a folder's files for a moment after
    // the child ended keeps the host too, and is waited out the same way.
    for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; attempt++) {
        if (delete_entry_inside(&root, run->run_host_path, &error) || !removal_can_pass(error))
            return;
        system_calls.Sleep(REMOVAL_PAUSE_MS);
    }
}

void cleanup_run(run_state *run)
{
    HANDLE process = take_child_from_cleanup(run);
    if (process != NULL) {
        DWORD code = TERMINATED_CHILD_STATUS;
        if (settle_child_go(run, CHILD_GO_REFUSED)) {
            // A child that waits for the go has run nothing of the
            // application: it gets no grace time, and its image is unmapped
            // before the folder's removal begins.
            system_calls.TerminateProcess(process, TERMINATED_CHILD_STATUS);
            system_calls.WaitForSingleObject(process, CHILD_GRACE_MS);
        } else if (system_calls.WaitForSingleObject(process, CHILD_GRACE_MS) != WAIT_OBJECT_0) {
            // Waited for as well, so that its image is unmapped before its
            // host is removed.
            system_calls.TerminateProcess(process, TERMINATED_CHILD_STATUS);
            system_calls.WaitForSingleObject(process, CHILD_GRACE_MS);
        } else if (!system_calls.GetExitCodeProcess(process, &code)) {
            code = 1;
        }
        publish_child_exit(run, code);
        system_calls.CloseHandle(process);
    }
    // Before the folder's hold is closed, and also before the clean-up is
    // armed: a kept folder's host is written while the folder is proven.
    remove_run_host(run);
    if (!run_flag_set(&run->cleanup_enabled))
        return;
    if (run_flag_set(&run->folder_kept)) {
        HANDLE hold = take_hold_from_cleanup(run);
        if (hold != NULL && hold != INVALID_HANDLE_VALUE)
            system_calls.CloseHandle(hold);
        return;
    }
    for (int attempt = 0; attempt < REMOVAL_ATTEMPTS; attempt++) {
        bool worth_retrying = false;
        if (remove_run_folder(run, &worth_retrying) || !worth_retrying)
            break;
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
bool removal_can_pass(DWORD error)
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

// Removes what `path` names if it is not a directory to walk, through a
// handle checked to reach the entry itself (read_only_removal.h); a link is
// removed as a link where the system opens links, and stays where it only
// opens their targets. A read-only file is made writable and tried once more.
static bool remove_leaf(const removal_root *root, const wchar_t *path, bool *worth_retrying)
{
    DWORD error = ERROR_SUCCESS;
    bool removed = delete_entry_inside(root, path, &error);
    if (!removed && removal_can_pass(error))
        *worth_retrying = true;
    return removed;
}

// `directory` (length units), a backslash and name into out; false, with
// out unchanged past the directory, when the removal's buffer cannot hold it.
static bool join_entry(wchar_t *out, size_t length, const wchar_t *name)
{
    size_t name_units = wcslen(name);
    if (length + 1 + name_units + 1 > PAYLOAD_FULL_PATH_MAX_UNITS)
        return false;
    out[length] = L'\\';
    wmemcpy(out + length + 1, name, name_units);
    out[length + 1 + name_units] = 0;
    return true;
}

bool remove_tree(const wchar_t *path, bool *worth_retrying)
{
    return remove_tree_inside(path, path, worth_retrying);
}

bool remove_tree_inside(const wchar_t *root_path, const wchar_t *path, bool *worth_retrying)
{
    removal_root root;
    DWORD error = ERROR_SUCCESS;
    if (!open_removal_root(root_path, &root, &error)) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        if (worth_retrying != NULL)
            *worth_retrying = removal_can_pass(error);
        return false;
    }
    return remove_below_root(&root, path, worth_retrying);
}

// Opens the directory `path` for its listing, checked to be the entry
// itself and a plain directory; held without delete sharing, so that no
// one can rename it, or put a link in its place, while its listing runs.
// INVALID_HANDLE_VALUE with *error when it cannot be, or
// REMOVAL_ENTRY_ELSEWHERE when it is a reparse point after all (a
// junction swapped in since the listing): that one is removed as a leaf.
static HANDLE hold_directory(const removal_root *root, const wchar_t *path, DWORD *error)
{
    HANDLE hold = open_entry_inside(root, path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, error);
    if (hold == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(hold, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        system_calls.CloseHandle(hold);
        *error = REMOVAL_ENTRY_ELSEWHERE;
        return INVALID_HANDLE_VALUE;
    }
    return hold;
}

// Depth first, as a recursion per directory level would do it, but with one
// path buffer and a table of open searches, so that the deepest tree a path
// can name fits on any thread's stack. Each open directory is held
// (hold_directory) while its search runs; its own deletion, once the hold
// is closed, is checked again.
bool remove_below_root(const removal_root *root, const wchar_t *path, bool *worth_retrying)
{
    struct level {
        HANDLE search;
        HANDLE hold;
        size_t length; // of the directory's path in `current`
        bool result;
    };
    level levels[REMOVAL_MAX_DEPTH];
    int depth = 0;
    wchar_t current[PAYLOAD_FULL_PATH_MAX_UNITS];
    wchar_t pattern[PAYLOAD_FULL_PATH_MAX_UNITS];
    WIN32_FIND_DATAW found;
    bool retry = false;
    size_t path_units = wcslen(path);
    // A path too long for the buffers is no path this removal can name.
    if (path_units >= PAYLOAD_FULL_PATH_MAX_UNITS) {
        if (worth_retrying != NULL)
            *worth_retrying = false;
        return false;
    }
    wmemcpy(current, path, path_units + 1);
    // The listing gives every entry below with its attributes; only the
    // first is asked for.
    DWORD attributes = system_calls.GetFileAttributesW(current);

    bool result;
    for (;;) {
        // Enter `current`: either its result is known at once, or it is a
        // directory whose first entry is now in `found`.
        bool entered = false;
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            result = true;
        } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            result = remove_leaf(root, current, &retry);
        } else {
            size_t length = wcslen(current);
            // Room for the backslash, the asterisk and the terminator, and a
            // level to keep the search in; a folder that leaves none stays.
            if (length > PAYLOAD_FULL_PATH_MAX_UNITS - 3 || depth >= REMOVAL_MAX_DEPTH) {
                result = false;
            } else {
                DWORD error = ERROR_SUCCESS;
                HANDLE hold = hold_directory(root, current, &error);
                if (hold == INVALID_HANDLE_VALUE) {
                    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                        result = true; // gone since the listing showed it
                    } else if (error == REMOVAL_ENTRY_ELSEWHERE) {
                        // A reparse point after all goes as one; what lies
                        // elsewhere is refused there too.
                        result = remove_leaf(root, current, &retry);
                    } else {
                        retry = retry || removal_can_pass(error);
                        result = false;
                    }
                } else {
                    wmemcpy(pattern, current, length);
                    wmemcpy(pattern + length, L"\\*", 3);
                    HANDLE search = system_calls.FindFirstFileW(pattern, &found);
                    if (search == INVALID_HANDLE_VALUE) {
                        retry = retry || removal_can_pass(GetLastError());
                        system_calls.CloseHandle(hold);
                        result = false;
                    } else {
                        levels[depth].search = search;
                        levels[depth].hold = hold;
                        levels[depth].length = length;
                        levels[depth].result = true;
                        depth++;
                        entered = true;
                    }
                }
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
                    system_calls.CloseHandle(top->hold);
                    // A folder whose entries failed is not empty for a reason
                    // of their own, already counted, and is not tried; one
                    // whose entries all went counts by its own error.
                    result = top->result && remove_leaf(root, current, &retry);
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
            if (!join_entry(current, top->length, found.cFileName)) {
                // Too deep to name: it stays, and so does every folder above.
                have_entry = false;
                result = false;
                continue;
            }
            attributes = found.dwFileAttributes;
            break;
        }
    }
}
