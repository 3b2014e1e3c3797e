// Files of the target directory, one open at a time: created replacing an
// existing file and requesting no attributes; WriteFile's count is what the
// walk goes on from. Below a folder that the caller holds and handed over
// (hold_file_sink_folder), each file is made by its one name in its
// directory, held, instead of by its full path. The open handles are
// file-local, since the walk holds a single entry at a time.
#include "payload/file_sink.h"

#include <wchar.h>
#include <windows.h>

#include "payload/directories.h"
#include "paths/text.h"
#include "payload/format.h"
#include "platform/system_calls.h"

static HANDLE open_file_handle = INVALID_HANDLE_VALUE;

// The held folder: its path as the walk's paths begin with it, the caller's
// hold of it, and the directory below it that the last file went into,
// held by the sink, with its path relative to the folder.
static HANDLE folder_hold = NULL;
static wchar_t folder_path[PAYLOAD_FULL_PATH_MAX_UNITS];
static size_t folder_length;
static HANDLE inner_hold = NULL;
static wchar_t inner_path[PAYLOAD_FULL_PATH_MAX_UNITS];
static size_t inner_length;

void hold_file_sink_folder(const wchar_t *directory, HANDLE hold)
{
    release_file_sink_folder();
    size_t length = wcslen(directory);
    if (hold == NULL || hold == INVALID_HANDLE_VALUE || length == 0 || length >= ARRAY_UNITS(folder_path))
        return;
    wmemcpy(folder_path, directory, length + 1);
    folder_length = length;
    folder_hold = hold;
}

void release_file_sink_folder(void)
{
    if (inner_hold != NULL)
        system_calls.CloseHandle(inner_hold);
    inner_hold = NULL;
    inner_length = 0;
    folder_hold = NULL;
}

// The part of path below the held folder, or null for a path elsewhere. A
// path of MAX_PATH units or more also goes by its full path: a create
// relative to a handle reaches depths that the same path given whole may not
// (Wine's host path limit, a system without long paths), and the removal
// and the child find the files by their full paths.
static const wchar_t *below_held_folder(const wchar_t *path)
{
    if (folder_hold == NULL || wcsncmp(path, folder_path, folder_length) != 0 || path[folder_length] != L'\\' ||
        wcslen(path) >= MAX_PATH)
        return NULL;
    const wchar_t *below = path + folder_length + 1;
    // An empty component (a folder given with its trailing backslash) is
    // left to the path's own conversion.
    return *below != 0 && *below != L'\\' ? below : NULL;
}

// The directory of units units of name below the held folder, opened or
// made component by component, each through the one above it: held from
// here until a file goes elsewhere. INVALID_HANDLE_VALUE when one cannot be
// had; the file's open then fails as one below a missing folder would.
static HANDLE inner_directory(const wchar_t *name, size_t units)
{
    if (inner_hold != NULL && units == inner_length && wmemcmp(inner_path, name, units) == 0)
        return inner_hold;
    if (inner_hold != NULL)
        system_calls.CloseHandle(inner_hold);
    inner_hold = NULL;
    HANDLE parent = folder_hold;
    for (size_t start = 0; start < units;) {
        size_t end = start;
        while (end < units && name[end] != L'\\')
            end++;
        HANDLE opened = system_calls.open_directory_below(parent, name + start, end - start);
        if (parent != folder_hold)
            system_calls.CloseHandle(parent);
        if (opened == INVALID_HANDLE_VALUE)
            return INVALID_HANDLE_VALUE;
        parent = opened;
        start = end + 1;
    }
    wmemcpy(inner_path, name, units);
    inner_length = units;
    inner_hold = parent;
    return parent;
}

static bool open_file(void *, const wchar_t *path)
{
    const wchar_t *below = below_held_folder(path);
    if (below == NULL) {
        create_parent_directories(path);
        open_file_handle =
            system_calls.CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
        return open_file_handle != INVALID_HANDLE_VALUE;
    }
    const wchar_t *leaf = wcsrchr(below, L'\\');
    HANDLE directory = leaf == NULL ? folder_hold : inner_directory(below, (size_t)(leaf - below));
    leaf = leaf == NULL ? below : leaf + 1;
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    open_file_handle = system_calls.create_file_below(directory, leaf, wcslen(leaf));
    return open_file_handle != INVALID_HANDLE_VALUE;
}

static uint32_t write_file(void *, const unsigned char *bytes, uint32_t count, uint32_t *written)
{
    DWORD stored = 0;
    if (!system_calls.WriteFile(open_file_handle, bytes, count, &stored, NULL))
        return GetLastError();
    // A write that reports success but stores nothing would never finish.
    if (stored == 0)
        return ERROR_WRITE_FAULT;
    *written = stored;
    return 0;
}

// Also called with no file open, by the parent's failure clean-up, which
// closes whatever entry a failure interrupted before it removes the folder.
static void close_file(void *)
{
    if (open_file_handle == INVALID_HANDLE_VALUE)
        return;
    system_calls.CloseHandle(open_file_handle);
    open_file_handle = INVALID_HANDLE_VALUE;
}

const payload_sink file_sink = {NULL, open_file, write_file, close_file};
