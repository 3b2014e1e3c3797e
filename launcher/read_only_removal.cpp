// The checks that keep a removal inside its folder: the folder's final path,
// every entry opened without following a reparse point and compared with it,
// and the deletion and the read-only change made through the handle that was
// checked.
#include "launcher/read_only_removal.h"

#include <wchar.h>
#include <winternl.h>

#include "platform/system_calls.h"

// The rest of path after root: empty for the root itself, else a backslash
// and one or more components, none of them empty, "." or "..". NULL when
// path is neither the root nor below it.
static const wchar_t *rest_below(const wchar_t *root, size_t root_units, const wchar_t *path)
{
    if (root_units == 0 || wcsncmp(root, path, root_units) != 0)
        return NULL;
    const wchar_t *rest = path + root_units;
    if (rest[0] == 0)
        return rest;
    if (rest[0] != L'\\')
        return NULL;
    for (const wchar_t *component = rest + 1;;) {
        size_t units = wcscspn(component, L"\\/");
        if (units == 0 || (units == 1 && component[0] == L'.') ||
            (units == 2 && component[0] == L'.' && component[1] == L'.'))
            return NULL;
        if (component[units] == 0)
            return rest;
        // A slash is a separator to Windows as well.
        if (component[units] == L'/')
            return NULL;
        component += units + 1;
    }
}

// The handle's name as the object manager gives it, into out: what
// GetFinalPathNameByHandleW asks for itself, with a buffer of the removal's
// size. Wine's GetFinalPathNameByHandleW takes at most MAX_PATH units of it
// and fails with ERROR_MORE_DATA beyond; this is its form of the final path.
static size_t object_name(HANDLE handle, wchar_t *out, DWORD capacity)
{
    union {
        OBJECT_NAME_INFORMATION info;
        unsigned char bytes[sizeof(OBJECT_NAME_INFORMATION) + REMOVAL_FINAL_PATH_UNITS * sizeof(wchar_t)];
    } name;
    ULONG length = 0;
    if (!NT_SUCCESS(NtQueryObject(handle, ObjectNameInformation, &name, sizeof name, &length)))
        return 0;
    size_t units = name.info.Name.Length / sizeof(wchar_t);
    if (units == 0 || units >= capacity)
        return 0;
    wmemcpy(out, name.info.Name.Buffer, units);
    out[units] = 0;
    return units;
}

// The handle's final path into out: its length, or 0 when the system gives
// none or it does not fit. *object_form tells whether it is the object
// manager's name standing in for it.
static size_t final_path(HANDLE handle, DWORD volume_form, wchar_t *out, DWORD capacity, bool *object_form)
{
    *object_form = false;
    DWORD units = system_calls.GetFinalPathNameByHandleW(handle, out, capacity, FILE_NAME_NORMALIZED | volume_form);
    if (units != 0)
        return units < capacity ? units : 0;
    // Windows answers a buffer too small with the size it needs, never with
    // this error.
    if (GetLastError() != ERROR_MORE_DATA)
        return 0;
    *object_form = true;
    return object_name(handle, out, capacity);
}

// A volume's root ends in its backslash; the rest of an entry begins with
// one.
static size_t without_trailing_backslash(wchar_t *path, size_t units)
{
    if (units > 0 && path[units - 1] == L'\\')
        path[--units] = 0;
    return units;
}

bool removal_root_of(HANDLE folder, const wchar_t *path, removal_root *root)
{
    root->path = path;
    root->path_units = wcslen(path);
    // The DOS form where the volume has a drive: under Wine the NT form
    // costs the drive's lookup on top, five times the name's own query.
    root->volume_form = VOLUME_NAME_DOS;
    root->final_units = final_path(folder, root->volume_form, root->final_path, REMOVAL_FINAL_PATH_UNITS,
                                   &root->final_is_object_name);
    if (root->final_units == 0 && GetLastError() != ERROR_MORE_DATA) {
        root->volume_form = VOLUME_NAME_NT;
        root->final_units = final_path(folder, root->volume_form, root->final_path, REMOVAL_FINAL_PATH_UNITS,
                                       &root->final_is_object_name);
    }
    if (root->final_units == 0)
        return false;
    root->final_units = without_trailing_backslash(root->final_path, root->final_units);
    root->object_units = without_trailing_backslash(
        root->object_name, object_name(folder, root->object_name, REMOVAL_FINAL_PATH_UNITS));
    return true;
}

bool open_removal_root(const wchar_t *path, removal_root *root, DWORD *error)
{
    // Not followed: a root that is a link has the link's own final path, so
    // nothing that the link leads to passes as lying inside it.
    HANDLE folder = system_calls.CreateFileW(path, FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             NULL);
    if (folder == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    bool known = removal_root_of(folder, path, root);
    *error = known ? ERROR_SUCCESS : GetLastError();
    system_calls.CloseHandle(folder);
    return known;
}

HANDLE open_entry_inside(const removal_root *root, const wchar_t *path, DWORD access, DWORD share, DWORD *error)
{
    const wchar_t *rest = rest_below(root->path, root->path_units, path);
    if (rest == NULL) {
        *error = REMOVAL_ENTRY_ELSEWHERE;
        return INVALID_HANDLE_VALUE;
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
    HANDLE entry = system_calls.CreateFileW(path, access, share, NULL, OPEN_EXISTING,
                                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (entry == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    // Windows opens the link itself, whose final path is its own; Wine opens
    // a link's target whatever the flag says, and only the final path shows
    // where it went.
    wchar_t entry_final[REMOVAL_FINAL_PATH_UNITS];
    bool object_form = false;
    size_t entry_units = final_path(entry, root->volume_form, entry_final, REMOVAL_FINAL_PATH_UNITS, &object_form);
    // The root in the form the entry's path came in.
    const wchar_t *root_final = root->final_path;
    size_t root_units = root->final_units;
    if (object_form && !root->final_is_object_name) {
        root_final = root->object_name;
        root_units = root->object_units;
    }
    size_t rest_units = wcslen(rest);
    bool inside = entry_units != 0 && root_units != 0 && entry_units == root_units + rest_units &&
                  CompareStringOrdinal(entry_final, (int)root_units, root_final, (int)root_units, TRUE) == CSTR_EQUAL &&
                  CompareStringOrdinal(entry_final + root_units, (int)rest_units, rest, (int)rest_units, TRUE) ==
                      CSTR_EQUAL;
    if (!inside) {
        system_calls.CloseHandle(entry);
        *error = REMOVAL_ENTRY_ELSEWHERE;
        return INVALID_HANDLE_VALUE;
    }
    *error = ERROR_SUCCESS;
    return entry;
}

// Clears the read-only attribute of the plain file behind `file`, opened
// with FILE_WRITE_ATTRIBUTES; false, having changed nothing, for a folder,
// a reparse point or a file that is not read-only.
static bool clear_read_only_through(HANDLE file)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    FILE_BASIC_INFO basic = {};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        !(tag.FileAttributes & FILE_ATTRIBUTE_READONLY) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return false;
    // Times of 0 leave the file's times as they are.
    basic.CreationTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    basic.FileAttributes &= ~(DWORD)FILE_ATTRIBUTE_READONLY;
    // An attribute value of 0 would mean "unchanged".
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return system_calls.SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

bool delete_entry_inside(const removal_root *root, const wchar_t *path, DWORD *error)
{
    // Every sharing allowed: a file that another process holds without
    // delete sharing refuses the open itself, as it would refuse
    // DeleteFileW, and that passes once it is closed.
    HANDLE entry = open_entry_inside(root, path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, error);
    if (entry == INVALID_HANDLE_VALUE)
        return *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    BOOL deleted = system_calls.SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
    *error = deleted ? ERROR_SUCCESS : GetLastError();
    // Only below the root: the root itself is the caller's, and stays as it
    // was given.
    if (!deleted && *error == ERROR_ACCESS_DENIED && path[root->path_units] != 0 && clear_read_only_through(entry)) {
        deleted = system_calls.SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
        *error = deleted ? ERROR_SUCCESS : GetLastError();
    }
    // The deletion happens as the last handle closes.
    system_calls.CloseHandle(entry);
    return deleted != 0;
}

bool clear_read_only_inside(const wchar_t *root_path, const wchar_t *path)
{
    removal_root root;
    DWORD error = ERROR_SUCCESS;
    if (!open_removal_root(root_path, &root, &error))
        return false;
    // Below the root only: the root itself is the caller's.
    if (wcslen(path) <= root.path_units)
        return false;
    HANDLE file = open_entry_inside(&root, path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &error);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool cleared = clear_read_only_through(file);
    system_calls.CloseHandle(file);
    return cleared;
}
