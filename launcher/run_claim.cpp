// The run folder's proof and claim: the identity tie, the hold and the
// marker a live run makes, the exclusive claim, the checks of a claimed
// folder, and its removal with the marker kept to the last.
#include "launcher/run_claim.h"

#include <string.h>
#include <wchar.h>

#include "launcher/cleanup.h"
#include "platform/system_calls.h"

// 64-bit FNV-1a: the tie only has to differ between users and builds; it
// proves nothing against someone who can write into the user's folders.
static uint64_t fnv1a(uint64_t hash, const unsigned char *bytes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static void put_u32(unsigned char *out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out[i] = (unsigned char)(value >> (8 * i));
}

static void put_u64(unsigned char *out, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        out[i] = (unsigned char)(value >> (8 * i));
}

static uint32_t get_u32(const unsigned char *in)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--)
        value = (value << 8) | in[i];
    return value;
}

static uint64_t get_u64(const unsigned char *in)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | in[i];
    return value;
}

static void encode_marker(unsigned char *out, const run_marker *marker)
{
    memcpy(out, RUN_MARKER_MAGIC, sizeof RUN_MARKER_MAGIC);
    put_u32(out + RUN_MARKER_VERSION_AT, marker->version);
    put_u32(out + RUN_MARKER_PID_AT, marker->pid);
    put_u64(out + RUN_MARKER_TIME_AT, marker->time);
    put_u64(out + RUN_MARKER_TIE_AT, marker->tie);
}

// False when the bytes do not begin with the marker's magic.
static bool decode_marker(const unsigned char *in, run_marker *marker)
{
    if (memcmp(in, RUN_MARKER_MAGIC, sizeof RUN_MARKER_MAGIC) != 0)
        return false;
    marker->version = get_u32(in + RUN_MARKER_VERSION_AT);
    marker->pid = get_u32(in + RUN_MARKER_PID_AT);
    marker->time = get_u64(in + RUN_MARKER_TIME_AT);
    marker->tie = get_u64(in + RUN_MARKER_TIE_AT);
    return true;
}

bool join_run_path(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name)
{
    size_t folder_units = wcslen(folder);
    size_t name_units = wcslen(name);
    // Room for the backslash and the terminator.
    if (folder_units + name_units + 2 > capacity)
        return false;
    wmemcpy(out, folder, folder_units);
    out[folder_units] = L'\\';
    wmemcpy(out + folder_units + 1, name, name_units);
    out[folder_units + 1 + name_units] = 0;
    return true;
}

static bool is_dot_name(const wchar_t *name)
{
    return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// The token's user (TokenUser) or default owner (TokenOwner) copied into out.
static bool copy_token_sid(HANDLE token, TOKEN_INFORMATION_CLASS which, unsigned char *out)
{
    union {
        TOKEN_USER user;
        TOKEN_OWNER owner;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } record;
    DWORD length = 0;
    if (!system_calls.GetTokenInformation(token, which, &record, sizeof record, &length))
        return false;
    PSID sid = which == TokenUser ? record.user.User.Sid : record.owner.Owner;
    return CopySid(SECURITY_MAX_SID_SIZE, out, sid) != 0;
}

bool make_run_identity(const wchar_t *build_tag, run_identity *identity)
{
    memset(identity, 0, sizeof *identity);
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    bool read = copy_token_sid(token, TokenUser, identity->user_sid) &&
                copy_token_sid(token, TokenOwner, identity->owner_sid);
    system_calls.CloseHandle(token);
    if (!read)
        return false;
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t *unit = build_tag; *unit != 0; unit++) {
        const unsigned char bytes[2] = {(unsigned char)(*unit & 0xFF), (unsigned char)(*unit >> 8)};
        hash = fnv1a(hash, bytes, 2);
    }
    // Two zero bytes end the tag, so that no tag and SID pair reads as another.
    const unsigned char end[2] = {0, 0};
    hash = fnv1a(hash, end, 2);
    hash = fnv1a(hash, identity->user_sid, GetLengthSid(identity->user_sid));
    identity->tie = hash;
    return true;
}

bool write_launcher_file(const wchar_t *folder, const wchar_t *name, const unsigned char *bytes, DWORD count)
{
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    if (!join_run_path(path, PAYLOAD_FULL_PATH_MAX_UNITS, folder, name))
        return false;
    // Hidden: it is the launcher's, not one of the application's files.
    HANDLE file = system_calls.CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool complete = system_calls.WriteFile(file, bytes, count, &written, NULL) && written == count;
    system_calls.CloseHandle(file);
    return complete;
}

static bool write_marker(const wchar_t *folder, const run_identity *identity)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const run_marker fields = {RUN_MARKER_VERSION, GetCurrentProcessId(),
                               ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime, identity->tie};
    unsigned char marker[RUN_MARKER_BYTES];
    encode_marker(marker, &fields);
    return write_launcher_file(folder, RUN_MARKER_NAME, marker, RUN_MARKER_BYTES);
}

bool mark_run_folder(const wchar_t *folder, HANDLE hold, const run_identity *identity)
{
    // The hold was opened by the folder's creation, so no sweeper ever saw
    // the folder without it, and no one could have swapped another folder in
    // under the name this marker is written by: a rename needs the delete
    // sharing that the hold leaves out. Its access is what share modes are
    // checked against (listing is data access); it asks for no DELETE
    // itself, so the application may open its folder with the usual read
    // and write sharing, or make it its current directory.
    if (hold == INVALID_HANDLE_VALUE || identity == NULL)
        return false;
    // A marker that could not be written leaves the folder unproven: the run
    // goes on, and a later sweep leaves the folder alone if the run dies.
    return write_marker(folder, identity);
}

// Whether the object behind `handle` is of the kind wanted, judged by the
// handle (not fooled by a name swapped afterwards) and, because Wine's
// handles always open a link's target, by the name as well.
static bool is_plain(HANDLE handle, const wchar_t *path, bool directory)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return false;
    DWORD by_name = system_calls.GetFileAttributesW(path);
    if (by_name == INVALID_FILE_ATTRIBUTES)
        return false;
    DWORD attributes = tag.FileAttributes | by_name;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return false;
    return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

// An existing plain folder opened with `access` and read and write sharing
// (no delete sharing); *error as claim_run_folder and hold_plain_run_folder
// say.
static HANDLE open_plain_folder(const wchar_t *folder, DWORD access, DWORD *error)
{
    HANDLE opened = system_calls.CreateFileW(folder, access, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (opened == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    if (!is_plain(opened, folder, true)) {
        system_calls.CloseHandle(opened);
        *error = ERROR_DIRECTORY;
        return INVALID_HANDLE_VALUE;
    }
    *error = ERROR_SUCCESS;
    return opened;
}

HANDLE claim_run_folder(const wchar_t *folder, DWORD *error)
{
    return open_plain_folder(folder, DELETE | FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES, error);
}

HANDLE open_plain_run_folder(const wchar_t *folder)
{
    // Every sharing allowed: the parent's hold and the application's own
    // opens stay as they are.
    HANDLE folder_handle = system_calls.CreateFileW(folder, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                                    OPEN_EXISTING,
                                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (folder_handle == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    if (!is_plain(folder_handle, folder, true)) {
        system_calls.CloseHandle(folder_handle);
        return INVALID_HANDLE_VALUE;
    }
    return folder_handle;
}

HANDLE hold_plain_run_folder(const wchar_t *folder, DWORD *error)
{
    return open_plain_folder(folder, FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES, error);
}

bool is_identity_owner(PSID owner, const run_identity *identity)
{
    // EqualSid only reads; its prototype lacks the const.
    return owner != NULL && IsValidSid(owner) &&
           (EqualSid(owner, const_cast<unsigned char *>(identity->user_sid)) ||
            EqualSid(owner, const_cast<unsigned char *>(identity->owner_sid)));
}

bool is_identity_owned(HANDLE claim, const run_identity *identity)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (system_calls.GetSecurityInfo(claim, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                                     &descriptor) != ERROR_SUCCESS)
        return false;
    bool mine = is_identity_owner(owner, identity);
    LocalFree(descriptor);
    return mine;
}

bool read_launcher_file(const wchar_t *folder, const wchar_t *name, unsigned char *bytes, DWORD count)
{
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    if (!join_run_path(path, PAYLOAD_FULL_PATH_MAX_UNITS, folder, name))
        return false;
    HANDLE file = system_calls.CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    DWORD read = 0;
    bool whole = is_plain(file, path, false) && GetFileSizeEx(file, &size) && size.QuadPart == count &&
                 ReadFile(file, bytes, count, &read, NULL) && read == count;
    system_calls.CloseHandle(file);
    return whole;
}

bool read_run_marker(const wchar_t *folder, run_marker *fields)
{
    unsigned char marker[RUN_MARKER_BYTES];
    return read_launcher_file(folder, RUN_MARKER_NAME, marker, RUN_MARKER_BYTES) && decode_marker(marker, fields) &&
           fields->version == RUN_MARKER_VERSION;
}

bool run_marker_matches(const wchar_t *folder, const run_identity *identity, bool check_pid, uint32_t pid)
{
    unsigned char marker[RUN_MARKER_BYTES];
    if (!read_launcher_file(folder, RUN_MARKER_NAME, marker, RUN_MARKER_BYTES))
        return false;
    run_marker fields;
    return decode_marker(marker, &fields) && fields.version == RUN_MARKER_VERSION && (!check_pid || fields.pid == pid) &&
           fields.tie == identity->tie;
}

bool volume_keeps_access_control(HANDLE folder)
{
    DWORD flags = 0;
    if (!system_calls.GetVolumeInformationByHandleW(folder, NULL, 0, NULL, NULL, &flags, NULL, 0))
        return true;
    return (flags & FILE_PERSISTENT_ACLS) != 0;
}

bool is_proven_run_folder(HANDLE claim, const wchar_t *folder, const run_identity *identity, bool check_pid,
                          uint32_t pid)
{
    // Where the volume keeps no owner, anyone may write anything, and the
    // marker is all the proof there is. The volume is asked last, only when
    // the owner is not the identity's: its answer costs about 1 ms under
    // Wine (a request to its mount manager), where the marker, which turns
    // away other applications' folders, and the owner take a few file
    // calls. All of them only read.
    return run_marker_matches(folder, identity, check_pid, pid) &&
           (is_identity_owned(claim, identity) || !volume_keeps_access_control(claim));
}

// A listing of a folder through a handle of it: the claim shares no
// deletion, and Wine's FindFirstFileW opens the folder once more without
// delete sharing, so it would be refused for a claimed folder.
struct handle_listing {
    HANDLE folder; // opened with FILE_LIST_DIRECTORY
    bool started;
    bool failed;   // the listing ended early: it saw not every entry
    bool have_record;
    DWORD offset;  // of the next record in buffer
    alignas(8) unsigned char buffer[8192];
};

static void begin_listing(handle_listing *listing, HANDLE folder)
{
    listing->folder = folder;
    listing->started = false;
    listing->failed = false;
    listing->have_record = false;
    listing->offset = 0;
}

// The next name, "." and ".." included, into name (MAX_PATH units); false
// at the end of the listing or when it fails.
static bool next_listed_name(handle_listing *listing, wchar_t *name)
{
    for (;;) {
        if (listing->have_record) {
            const FILE_FULL_DIR_INFO *record = (const FILE_FULL_DIR_INFO *)(listing->buffer + listing->offset);
            size_t units = record->FileNameLength / sizeof(wchar_t);
            if (record->NextEntryOffset == 0)
                listing->have_record = false;
            else
                listing->offset += record->NextEntryOffset;
            // No component of a path is that long; a record that says so is
            // not to be trusted with the rest.
            if (units >= MAX_PATH) {
                listing->failed = true;
                return false;
            }
            wmemcpy(name, record->FileName, units);
            name[units] = 0;
            return true;
        }
        FILE_INFO_BY_HANDLE_CLASS which = listing->started ? FileFullDirectoryInfo : FileFullDirectoryRestartInfo;
        listing->started = true;
        if (!GetFileInformationByHandleEx(listing->folder, which, listing->buffer, sizeof listing->buffer)) {
            if (GetLastError() != ERROR_NO_MORE_FILES)
                listing->failed = true;
            return false;
        }
        listing->offset = 0;
        listing->have_record = true;
    }
}

// Whether the folder lists nothing but the marker. On Windows a file that
// another process still holds open stays listed, pending deletion, after it
// was deleted; the marker must then stay too.
static bool only_marker_left(HANDLE claim)
{
    handle_listing listing;
    begin_listing(&listing, claim);
    wchar_t name[MAX_PATH];
    while (next_listed_name(&listing, name))
        if (!is_dot_name(name) && wcscmp(name, RUN_MARKER_NAME) != 0)
            return false;
    return !listing.failed;
}

static bool remove_contents_but_marker(const removal_root *root, HANDLE folder, tree_remover remover, bool *retry)
{
    handle_listing listing;
    begin_listing(&listing, folder);
    wchar_t name[MAX_PATH];
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    bool complete = true;
    while (next_listed_name(&listing, name)) {
        if (is_dot_name(name) || wcscmp(name, RUN_MARKER_NAME) == 0)
            continue;
        // A failing entry does not stop the others: what can go, goes now.
        bool worth = false;
        if (!join_run_path(path, PAYLOAD_FULL_PATH_MAX_UNITS, root->path, name) || !remover(root, path, &worth)) {
            complete = false;
            *retry = *retry || worth;
        }
    }
    return complete && !listing.failed;
}

bool remove_claimed_run_folder(const wchar_t *folder, HANDLE claim, tree_remover remover, bool *worth_retrying,
                               listed_remover listed, void *context)
{
    bool removed = false;
    bool retry = false;
    removal_root root;
    wchar_t marker[PAYLOAD_FULL_PATH_MAX_UNITS];
    bool known = removal_root_of(claim, folder, &root);
    if (!known)
        retry = removal_can_pass(GetLastError());
    else if (listed != NULL)
        listed(&root, context);
    // After the listed removal the folder mostly holds the marker alone: one
    // listing shows that, and the walk is left out.
    bool emptied = known && only_marker_left(claim);
    if (known && !emptied && remove_contents_but_marker(&root, claim, remover, &retry)) {
        // Entries that were deleted but are still open elsewhere stay listed
        // until their last handle closes: that passes.
        emptied = only_marker_left(claim);
        retry = retry || !emptied;
    }
    if (emptied) {
        if (join_run_path(marker, PAYLOAD_FULL_PATH_MAX_UNITS, folder, RUN_MARKER_NAME) &&
            remover(&root, marker, &retry)) {
            // The folder goes through the claim: a removal by name would be
            // refused, since the claim itself shares no deletion.
            FILE_DISPOSITION_INFO disposition = {TRUE};
            removed = system_calls.SetFileInformationByHandle(claim, FileDispositionInfo, &disposition,
                                                              sizeof disposition) != 0;
            if (!removed && removal_can_pass(GetLastError()))
                retry = true;
        }
    }
    system_calls.CloseHandle(claim);
    if (!removed && worth_retrying != NULL)
        *worth_retrying = retry;
    return removed;
}

// The folder's contents but the marker, when its claim was refused because
// the folder is open elsewhere. The listing's handle shares no deletion
// either, so that the folder cannot be renamed or replaced while it is
// emptied; it is refused in turn while a claim is open, whose owner is
// removing the folder already.
static void empty_unclaimed_run_folder(const wchar_t *folder, tree_remover remover)
{
    HANDLE listed = system_calls.CreateFileW(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (listed == INVALID_HANDLE_VALUE)
        return;
    removal_root root;
    bool retry = false;
    if (is_plain(listed, folder, true) && removal_root_of(listed, folder, &root))
        remove_contents_but_marker(&root, listed, remover, &retry);
    system_calls.CloseHandle(listed);
}

bool remove_own_run_folder(const wchar_t *folder, HANDLE hold, tree_remover remover, bool *worth_retrying,
                           listed_remover listed, void *context)
{
    if (hold != INVALID_HANDLE_VALUE)
        system_calls.CloseHandle(hold);
    DWORD error = ERROR_SUCCESS;
    HANDLE claim = claim_run_folder(folder, &error);
    if (claim == INVALID_HANDLE_VALUE) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        // A process inside, or another clean-up or a sweeper that has it:
        // what can go goes now, the marker stays.
        if (error == ERROR_SHARING_VIOLATION)
            empty_unclaimed_run_folder(folder, remover);
        if (worth_retrying != NULL)
            *worth_retrying = removal_can_pass(error);
        return false;
    }
    return remove_claimed_run_folder(folder, claim, remover, worth_retrying, listed, context);
}
