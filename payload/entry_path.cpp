// An entry's full path inside a target directory. Apart from the walk, so
// that what lists a run folder by its index (the clean-up, the child host's
// claim) links no decoder.
#include "payload/entry_path.h"

#include "diagnostics/failure.h"
#include "paths/text.h"

// ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.": the
// payload layer is built without the platform's headers, for the host's
// fuzzers too.
#define NAME_TOO_LONG_ERROR 206u

// The name's units and a NUL at `at`, which has room for them.
static void copy_entry_name(const payload_entry *entry, wchar_t *at)
{
    for (uint32_t k = 0; k < entry->name_units; k++)
        at[k] = (wchar_t)(entry->name[2 * k] | (entry->name[2 * k + 1] << 8));
    at[entry->name_units] = 0;
}

void form_entry_path(const wchar_t *target_directory, const payload_entry *entry, wchar_t *path, size_t capacity)
{
    path[0] = 0;
    append_wide(path, target_directory, capacity);
    append_wide(path, L"\\", capacity);
    size_t length = 0;
    while (path[length] != 0)
        length++;
    if (length + entry->name_units + 1 > capacity) {
        // Only for the message: the folder and the longest name with its NUL.
        wchar_t whole[PAYLOAD_FULL_PATH_MAX_UNITS + PAYLOAD_NAME_MAX_UNITS];
        whole[0] = 0;
        append_wide(whole, path, ARRAY_UNITS(whole));
        copy_entry_name(entry, whole + length);
        fail_quoting_os_error(FAILURE_PATH_TOO_LONG, whole, NAME_TOO_LONG_ERROR);
    }
    copy_entry_name(entry, path + length);
}
