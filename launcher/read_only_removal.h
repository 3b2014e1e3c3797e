// What keeps a removal inside the folder being removed: the folder's final
// path, each entry opened without following a reparse point and compared
// with where its name says it lies, the entry's deletion through the handle
// that was checked, and its read-only attribute cleared through the same
// handle. The walk over a tree is cleanup.cpp's.
#pragma once

#include <stddef.h>
#include <windows.h>

#include "payload/format.h"

// A final path: "\\?\" and a drive, or a volume's NT device name
// ("\Device\HarddiskVolume2"), ahead of a path of the removal's own limit.
#define REMOVAL_FINAL_PATH_UNITS (64 + PAYLOAD_FULL_PATH_MAX_UNITS)

// The folder a removal stays inside: its path as the caller names it, and
// where the system says it lies, in both forms an entry's final path can
// take: the final path proper, and the object manager's name of the handle,
// which stands in for it where the system gives no final path that long
// (Wine, beyond MAX_PATH units).
struct removal_root {
    const wchar_t *path;
    size_t path_units;
    DWORD volume_form; // VOLUME_NAME_DOS, or VOLUME_NAME_NT for a volume without a drive
    wchar_t final_path[REMOVAL_FINAL_PATH_UNITS];
    size_t final_units;
    bool final_is_object_name; // the system gave no final path for the root either
    wchar_t object_name[REMOVAL_FINAL_PATH_UNITS];
    size_t object_units;
};

// Fills root for the folder `path` through `folder`, a handle of it that the
// caller opened and checked. False when the system gives no final path.
bool removal_root_of(HANDLE folder, const wchar_t *path, removal_root *root);
// The same for a folder named only by `path`, opened here for the moment
// of the question. False, with *error the system's reason, when it cannot
// be opened or gives no final path.
bool open_removal_root(const wchar_t *path, removal_root *root, DWORD *error);

// The error of an entry whose final path is not the one its name gives
// below the root: a link, junction or other reparse point that the system
// followed, or a name swapped for one. It never passes.
#define REMOVAL_ENTRY_ELSEWHERE ERROR_CANT_RESOLVE_FILENAME

// Opens `path`, which is root's path itself or lies below it (no component
// after the root empty, "." or ".."), with `access` and `share`, without
// following a reparse point. The handle is returned only when its final
// path is root's final path followed by the rest of `path`, compared
// without regard to case, so that what it reaches is the entry itself, in
// the folder; INVALID_HANDLE_VALUE otherwise, *error then holding the
// system's reason or REMOVAL_ENTRY_ELSEWHERE (also for a path not below
// the root).
HANDLE open_entry_inside(const removal_root *root, const wchar_t *path, DWORD access, DWORD share, DWORD *error);

// Deletes the file, link or empty folder `path` below root through a handle
// opened by open_entry_inside, so that the entry checked is the one
// deleted; a read-only file below root has its attribute cleared through
// the same handle and is tried once more. True when it is deleted (*error
// then ERROR_SUCCESS) or was gone already (*error the open's
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND); otherwise *error holds
// the reason (REMOVAL_ENTRY_ELSEWHERE for
// an entry that lies elsewhere, which stays as it is). On Windows an entry
// that another process still holds open stays listed until that handle
// closes.
bool delete_entry_inside(const removal_root *root, const wchar_t *path, DWORD *error);

// Clears FILE_ATTRIBUTE_READONLY of the file `path`, so that a refused
// deletion can be tried again. Only when `path` names, below `root`, a plain
// file that lies where its name says: no component after root is "." or "..",
// no link on the way (the file's final path is root's final path followed by
// the rest of the name), and the file is neither a link nor any other reparse
// point nor a folder. True when the attribute was set and is now cleared;
// false, having changed nothing, in every other case.
bool clear_read_only_inside(const wchar_t *root, const wchar_t *path);
