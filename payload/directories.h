// Creation of the directories above an extracted file, with the list of
// directories known to exist, and of the run's fresh target directory. Used
// by the file sink and the run sequence.
#pragma once

#include <stdint.h>
#include <windows.h>

#define CREATED_DIRECTORIES_MAX 1024

// The directories known to exist, in the order they became known; entry 0 is
// the user's profile folder, null until a creation needed it (directories.cpp).
extern int created_directories_count;
extern wchar_t *created_directories[CREATED_DIRECTORIES_MAX];

void create_parent_directories(const wchar_t *path);
bool create_directory_cached(const wchar_t *directory);
// A directory that the caller holds open, so that it exists until the hold
// is closed: it counts as known from now on, and a file written directly in
// it costs no creation and no look-up of the profile folder.
void remember_held_directory(const wchar_t *directory);

enum fresh_directory_result {
    FRESH_DIRECTORY_MADE,
    FRESH_DIRECTORY_EXISTS, // something (a directory, a file, a link) holds the name
    FRESH_DIRECTORY_FAILED, // the system's error code is in *error
};

// Creates a directory that must not exist yet, and the directories above it
// when they are missing. Made, the directory counts as known afterwards, and
// *hold is the handle it was made with (create_held_directory, in
// platform/system_calls.h): while that is open, no one can rename or delete
// the directory. The caller closes it. security (may be NULL) is given to
// the directory itself at its creation; the directories made above it get
// the system's default.
fresh_directory_result create_fresh_directory(const wchar_t *directory, SECURITY_ATTRIBUTES *security, HANDLE *hold,
                                              uint32_t *error);

// The parent's target directory: made fresh with security and returned held,
// or the process ends with the refusal of a name already taken or with the
// system's reason.
HANDLE create_target_directory(const wchar_t *target_directory, SECURITY_ATTRIBUTES *security);
