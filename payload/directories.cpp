// The directories above an extracted file, made deepest first and remembered
// in created_directories, so the many files of one directory cost one
// directory creation in all. Failures are not reported here: they show when
// the file below cannot be opened. The run's fresh target directory is the
// exception: its creation reports why it failed.
#include "payload/directories.h"

#include <wchar.h>
#include <windows.h>

#include "diagnostics/failure.h"
#include "paths/path_spec.h"
#include "paths/text.h"
#include "payload/format.h"
#include "platform/system_calls.h"

// Entry 0 is kept for the profile folder, null until it is looked up.
int created_directories_count = 1;
wchar_t *created_directories[CREATED_DIRECTORIES_MAX];
// Which entries are folders that create_fresh_directory made in this run.
static bool made_fresh[CREATED_DIRECTORIES_MAX];

static void remember_directory(const wchar_t *directory, bool fresh)
{
    if (created_directories_count >= CREATED_DIRECTORIES_MAX)
        return;
    // A copy that cannot be made only costs a later system call.
    wchar_t *copy = _wcsdup(directory);
    if (copy == NULL)
        return;
    made_fresh[created_directories_count] = fresh;
    created_directories[created_directories_count++] = copy;
}

static bool below_fresh_directory(const wchar_t *directory)
{
    for (int i = 1; i < created_directories_count; i++) {
        if (!made_fresh[i])
            continue;
        size_t length = wcslen(created_directories[i]);
        if (wcsncmp(created_directories[i], directory, length) == 0 && directory[length] == L'\\')
            return true;
    }
    return false;
}

// The profile folder counts as existing without a system call. Its look-up
// loads the shell library, which costs more than the rest of a small run,
// so it is made only for a directory that could be the profile folder: not
// for one below a folder that this run has just made under a name it drew
// at random, which the profile folder's text, fixed before, cannot lie in.
// So a run whose folders all lie in its own fresh folder never looks it up,
// and every other creation finds it in the list as it always did.
static bool is_profile_folder(const wchar_t *directory)
{
    if (created_directories[0] == NULL) {
        if (below_fresh_directory(directory))
            return false;
        wchar_t home[PAYLOAD_FULL_PATH_MAX_UNITS];
        if (!expand_path_spec(home, L"{HOME}", ARRAY_UNITS(home)))
            fail_spec_expansion(L"{HOME}");
        // Without a copy, the next creation looks it up again.
        created_directories[0] = _wcsdup(home);
        return wcscmp(home, directory) == 0;
    }
    return wcscmp(created_directories[0], directory) == 0;
}

bool create_directory_cached(const wchar_t *directory)
{
    for (int i = 1; i < created_directories_count; i++)
        if (wcscmp(created_directories[i], directory) == 0)
            return true;
    // A bare drive such as C: always exists and is never stored.
    if (wcslen(directory) == 2 && directory[1] == L':')
        return true;
    if (is_profile_folder(directory))
        return true;
    if (!system_calls.CreateDirectoryW(directory, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    remember_directory(directory, false);
    return true;
}

void remember_held_directory(const wchar_t *directory)
{
    remember_directory(directory, false);
}

// The last backslash of text after its first unit, or null.
static wchar_t *last_inner_backslash(wchar_t *text)
{
    for (size_t i = wcslen(text); i > 1; i--)
        if (text[i - 1] == L'\\')
            return &text[i - 1];
    return NULL;
}

// Works upward from the deepest directory and back down in one buffer, so the
// stack stays flat however deep the path: the deepest directory is tried
// first, its ancestors only after it failed, and every level once more after
// its parent was made.
void create_parent_directories(const wchar_t *path)
{
    if (path == NULL)
        abnormal_end();
    wchar_t directory[PAYLOAD_FULL_PATH_MAX_UNITS];
    directory[0] = 0;
    append_wide(directory, path, ARRAY_UNITS(directory));
    wchar_t *cut = last_inner_backslash(directory);
    if (cut == NULL)
        return;
    *cut = 0;
    size_t deepest_length = wcslen(directory);
    if (create_directory_cached(directory))
        return;

    for (;;) {
        wchar_t *up = last_inner_backslash(directory);
        if (up == NULL)
            break; // no parent: the retries start at this level
        *up = 0;
        if (create_directory_cached(directory)) {
            *up = L'\\'; // made or known: the retries start one level below
            break;
        }
    }
    for (;;) {
        create_directory_cached(directory);
        size_t length = wcslen(directory);
        if (length >= deepest_length)
            break;
        directory[length] = L'\\';
    }
}

fresh_directory_result create_fresh_directory(const wchar_t *directory, SECURITY_ATTRIBUTES *security, HANDLE *hold,
                                              uint32_t *error)
{
    // A second attempt only after the folders above were missing and made.
    for (int attempt = 0;; attempt++) {
        // The descriptor and the hold both come with the creation, so that
        // the directory never exists without them: no one can swap in a
        // directory of their own under its name before the caller writes.
        HANDLE made = system_calls.create_held_directory(directory, security);
        if (made != INVALID_HANDLE_VALUE) {
            remember_directory(directory, true);
            *hold = made;
            return FRESH_DIRECTORY_MADE;
        }
        DWORD failure = GetLastError();
        if (failure == ERROR_ALREADY_EXISTS)
            return FRESH_DIRECTORY_EXISTS;
        if (failure != ERROR_PATH_NOT_FOUND || attempt == 1) {
            *error = failure;
            return FRESH_DIRECTORY_FAILED;
        }
        create_parent_directories(directory);
    }
}

// The parent accepts only a target directory that it has just made itself:
// one that exists already may hold files planted by someone else, for the
// child to load.
HANDLE create_target_directory(const wchar_t *target_directory, SECURITY_ATTRIBUTES *security)
{
    uint32_t error = 0;
    HANDLE hold = INVALID_HANDLE_VALUE;
    switch (create_fresh_directory(target_directory, security, &hold, &error)) {
    case FRESH_DIRECTORY_MADE:
        return hold;
    case FRESH_DIRECTORY_EXISTS:
        fail_target_exists(target_directory);
    case FRESH_DIRECTORY_FAILED:
        break;
    }
    fail_quoting_os_error(FAILURE_TARGET_NOT_CREATED, target_directory, error);
}
