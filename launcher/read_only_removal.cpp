// The read-only attribute of a file in a folder being removed: the checks
// that keep the change inside the folder, and the change itself, made
// through the handle that was checked.
#include "launcher/read_only_removal.h"

#include <wchar.h>
#include <windows.h>

#include "payload/format.h"
#include "platform/system_calls.h"

// Final paths as GetFinalPathNameByHandleW gives them ("\\?\" and the DOS
// path), for the same paths as the clean-up's buffers.
#define FINAL_PATH_UNITS (4 + PAYLOAD_FULL_PATH_MAX_UNITS)

// The rest of path after root: a backslash and one or more components, none
// of them empty, "." or "..". NULL when path does not lie below root.
static const wchar_t *rest_below(const wchar_t *root, const wchar_t *path)
{
    size_t root_units = wcslen(root);
    if (root_units == 0 || wcsncmp(root, path, root_units) != 0 || path[root_units] != L'\\')
        return NULL;
    const wchar_t *rest = path + root_units;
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

static bool final_path(HANDLE handle, wchar_t *out, DWORD capacity)
{
    DWORD units = GetFinalPathNameByHandleW(handle, out, capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return units != 0 && units < capacity;
}

bool clear_read_only_inside(const wchar_t *root, const wchar_t *path)
{
    const wchar_t *rest = rest_below(root, path);
    if (rest == NULL)
        return false;

    wchar_t root_final[FINAL_PATH_UNITS];
    HANDLE root_handle =
        system_calls.CreateFileW(root, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (root_handle == INVALID_HANDLE_VALUE)
        return false;
    bool have_root = final_path(root_handle, root_final, FINAL_PATH_UNITS);
    system_calls.CloseHandle(root_handle);
    if (!have_root)
        return false;
    size_t root_units = wcslen(root_final);
    // A drive's root ends in its backslash; rest begins with one.
    if (root_units > 0 && root_final[root_units - 1] == L'\\')
        root_final[--root_units] = 0;

    // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
    HANDLE file = system_calls.CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool cleared = false;
    wchar_t file_final[FINAL_PATH_UNITS];
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    FILE_BASIC_INFO basic = {};
    // Wine's handles always reach a link's target, and report no reparse
    // point for a link to a file; the final path shows where it went.
    if (final_path(file, file_final, FINAL_PATH_UNITS) && wcslen(file_final) > root_units &&
        CompareStringOrdinal(file_final, (int)root_units, root_final, (int)root_units, TRUE) == CSTR_EQUAL &&
        CompareStringOrdinal(file_final + root_units, -1, rest, -1, TRUE) == CSTR_EQUAL &&
        GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
        !(tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) &&
        GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        // Times of 0 leave the file's times as they are.
        basic.CreationTime.QuadPart = 0;
        basic.LastAccessTime.QuadPart = 0;
        basic.LastWriteTime.QuadPart = 0;
        basic.ChangeTime.QuadPart = 0;
        basic.FileAttributes &= ~(DWORD)FILE_ATTRIBUTE_READONLY;
        // An attribute value of 0 would mean "unchanged".
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        cleared = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    system_calls.CloseHandle(file);
    return cleared;
}
