// Path-spec expansion: literal text and {KEY} placeholders written into a
// caller's bounded buffer. The varying keys read the run variables when they
// are set and store the value they compute when not, so that an instance
// started later computes the same text.
#include "paths/path_spec.h"

#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>
#include <windows.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "paths/environment.h"
#include "paths/random_token.h"
#include "paths/shell_library.h"
#include "paths/text.h"
#include "payload/format.h"
#include "platform/system_calls.h"

// A key between the braces and its terminator; a longer key can match none.
#define KEY_UNITS (SPEC_KEY_MAX_UNITS + 1)
// A value computed for a varying key: 11 token characters, six digits, or the
// up to 20 digits of a 64-bit tick count, with room to spare.
#define SCRATCH_UNITS 1024
// "%ld" of a process id, with room to spare.
#define PID_TEXT_BYTES 128

static bool all_digits(const wchar_t *text)
{
    for (; *text != 0; text++)
        if (!iswctype(*text, _DIGIT))
            return false;
    return true;
}

// A run variable inherited from the parent becomes part of a path that the
// child loads code from: only values of the form the launcher itself writes
// are taken, anything else counts as absent and is replaced.
static bool run_value_well_formed(spec_key key, const wchar_t *value)
{
    size_t length = wcslen(value);
    if (key == KEY_RANDOM) {
        if (length != RANDOM_TOKEN_UNITS - 1)
            return false;
        for (size_t i = 0; i < length; i++) {
            wchar_t c = value[i];
            bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
            if (!letter && !(c >= L'0' && c <= L'9') && c != L'-' && c != L'_')
                return false;
        }
        return true;
    }
    if (key == KEY_TIME_US)
        return length == 6 && all_digits(value);
    return length >= 1 && length <= 20 && all_digits(value); // KEY_TIME
}

static int64_t system_time_ticks(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

// The value of a run variable, or a fresh one that is stored first.
static wchar_t *run_variable_value(spec_key key, wchar_t *scratch)
{
    const char *name = key == KEY_RANDOM    ? "MERVAX_ONEFILE_RANDOM"
                       : key == KEY_TIME_US ? "MERVAX_ONEFILE_TIME_US"
                                            : "MERVAX_ONEFILE_START";
    wchar_t *value = get_environment(name);
    if (value != NULL && run_value_well_formed(key, value))
        return value;
    free(value);
    if (key == KEY_RANDOM) {
        make_random_token(scratch);
    } else if (key == KEY_TIME_US) {
        int64_t microseconds = system_time_ticks() / 10;
        format_wide(scratch, SCRATCH_UNITS, L"%06ld", (long)(microseconds - (microseconds / 1000000) * 1000000));
    } else {
        format_wide(scratch, SCRATCH_UNITS, L"%lld", (long long)system_time_ticks());
    }
    set_environment(name, scratch);
    return NULL;
}

// Whether `folder` (a full path, trailing backslashes ignored) is the
// Windows folder or the system folder. The system's temporary-folder lookup
// falls back to the Windows folder when TEMP, TMP and USERPROFILE are all
// unset, and a run folder there, or one that TEMP names in the system
// folder, would put the application's files among the system's, where an
// elevated run may write.
static bool is_system_folder(const wchar_t *folder)
{
    size_t length = wcslen(folder);
    while (length > 0 && folder[length - 1] == L'\\')
        length--;
    wchar_t system_folder[MAX_PATH + 1];
    for (int which = 0; which < 3; which++) {
        UINT units = which == 0   ? GetWindowsDirectoryW(system_folder, ARRAY_UNITS(system_folder))
                     : which == 1 ? GetSystemWindowsDirectoryW(system_folder, ARRAY_UNITS(system_folder))
                                  : GetSystemDirectoryW(system_folder, ARRAY_UNITS(system_folder));
        if (units == 0 || units >= ARRAY_UNITS(system_folder))
            continue;
        while (units > 0 && system_folder[units - 1] == L'\\')
            units--;
        if (units == length && CompareStringOrdinal(folder, (int)length, system_folder, (int)units, TRUE) == CSTR_EQUAL)
            return true;
    }
    return false;
}

static bool append_folder(wchar_t *output, uint64_t remaining, int folder_id)
{
    typedef HRESULT(WINAPI * folder_path_function)(HWND, int, HANDLE, DWORD, LPWSTR);
    folder_path_function folder_path = (folder_path_function)shell_function("SHGetFolderPathW");
    wchar_t folder[MAX_PATH];
    if (folder_path == NULL || folder_path(NULL, folder_id, NULL, SHGFP_TYPE_CURRENT, folder) != 0)
        return false;
    append_wide(output, folder, remaining);
    return true;
}

// Writes the value of key at output (which holds a terminator) with the
// remaining capacity; false when the key cannot be expanded.
static bool write_key_value(spec_key key, wchar_t *output, uint64_t remaining)
{
    wchar_t scratch[SCRATCH_UNITS];
    switch (key) {
    case KEY_TEMP: {
        DWORD length = system_calls.GetTempPathW((DWORD)(remaining > MAXDWORD ? MAXDWORD : remaining), output);
        // No folder at all (the system refuses a TEMP that is too long or
        // names nothing): an empty value would put the run at the root of
        // the current drive, so the key does not expand.
        if (length == 0) {
            output[0] = 0;
            return false;
        }
        // A folder that does not fit is the append rule's overflow, as for
        // every other key's value.
        if (length >= remaining)
            abnormal_end();
        // The Windows or the system folder counts as no folder.
        if (is_system_folder(output)) {
            output[0] = 0;
            return false;
        }
        return true;
    }
    case KEY_PROGRAM:
        if (__wargv == NULL || __argc < 1 || __wargv[0] == NULL)
            abnormal_end();
        append_wide(output, __wargv[0], remaining);
        return true;
    case KEY_PROGRAM_BASE: {
        if (!expand_path_spec(output, L"{PROGRAM}", remaining))
            return false;
        size_t length = wcslen(output);
        if (length >= 4 && _wcsicmp(output + length - 4, L".exe") == 0)
            output[length - 4] = 0;
        return true;
    }
    case KEY_PROGRAM_DIR: {
        if (!expand_path_spec(output, L"{PROGRAM}", remaining))
            return false;
        wchar_t *last_backslash = wcsrchr(output, L'\\');
        if (last_backslash != NULL)
            *last_backslash = 0;
        return true;
    }
    case KEY_PID: {
        wchar_t *parent = get_environment("MERVAX_ONEFILE_PARENT");
        if (parent != NULL) {
            if (!all_digits(parent))
                abnormal_end();
            append_wide(output, parent, remaining);
            free(parent);
        } else {
            char id[PID_TEXT_BYTES];
            format_narrow(id, sizeof id, "%ld", (long)GetCurrentProcessId());
            append_ascii_to_wide(output, id, remaining);
        }
        return true;
    }
    case KEY_HOME:
        return append_folder(output, remaining, CSIDL_PROFILE);
    case KEY_CACHE_DIR:
        return append_folder(output, remaining, CSIDL_LOCAL_APPDATA);
    case KEY_PRODUCT:
        append_wide(output, build_product_name(), remaining);
        return true;
    case KEY_VERSION:
    case KEY_FILE_VERSION:
    case KEY_PRODUCT_VERSION:
        append_wide(output, build_version_text(), remaining);
        return true;
    case KEY_RANDOM:
    case KEY_TIME_US:
    case KEY_TIME: {
        wchar_t *inherited = run_variable_value(key, scratch);
        append_wide(output, inherited != NULL ? inherited : scratch, remaining);
        free(inherited);
        return true;
    }
    case KEY_NONE:
        break;
    }
    return false;
}

// Writes "{NAME}" of a varying key at output for the sweep's pattern; false
// when it does not fit.
static bool write_key_name(spec_key key, wchar_t *output, uint64_t remaining)
{
    const char *name = spec_keys[key].name;
    size_t units = strlen(name) + 2;
    if (units + 1 > remaining)
        return false;
    output[0] = L'{';
    for (size_t i = 0; name[i] != 0; i++)
        output[1 + i] = (wchar_t)name[i];
    output[units - 1] = L'}';
    output[units] = 0;
    return true;
}

static bool expand(wchar_t *result, const wchar_t *spec, uint64_t capacity, bool keep_varying_keys)
{
    if (capacity == 0)
        abnormal_end();
    result[0] = 0;
    wchar_t *output = result;
    uint64_t remaining = capacity;
    wchar_t key[KEY_UNITS];
    size_t key_length = 0;
    bool key_open = false;
    bool key_overlong = false;

    for (;; spec++) {
        wchar_t c = *spec;
        if (c == 0) {
            // A key still open at the end is dropped.
            *output = 0;
            return true;
        }
        if (c == L'{') {
            key_open = true;
            key_length = 0;
            key_overlong = false;
            continue;
        }
        if (key_open && c == L'}') {
            key_open = false;
            key[key_length] = 0;
            // A key longer than the buffer can match no key of the table.
            spec_key found = key_overlong ? KEY_NONE : find_spec_key(key, key_length);
            if (found == KEY_NONE)
                return false;
            if (keep_varying_keys && (spec_keys[found].kind & SPEC_KEY_VARYING)) {
                if (!write_key_name(found, output, remaining))
                    return false;
            } else {
                if (!write_key_value(found, output, remaining))
                    return false;
                // A brace in a value could not be told from a key.
                if (keep_varying_keys && wcspbrk(output, L"{}") != NULL)
                    return false;
            }
            size_t length = wcslen(output);
            output += length;
            remaining -= length;
            if (spec_keys[found].kind & SPEC_KEY_TRIMS_BACKSLASHES) {
                // Looks at everything written so far, not only at the value.
                while (output > result && output[-1] == L'\\') {
                    output--;
                    *output = 0;
                    remaining++;
                }
            }
            continue;
        }
        if (key_open) {
            if (key_length + 1 < KEY_UNITS)
                key[key_length++] = c;
            else
                key_overlong = true;
            continue;
        }
        // Literal text, a '}' that closes no key included, fails softly.
        if (remaining < 2)
            return false;
        output[0] = c;
        output[1] = 0;
        output++;
        remaining--;
    }
}

bool expand_path_spec(wchar_t *result, const wchar_t *spec, uint64_t capacity)
{
    return expand(result, spec, capacity, false);
}

bool expand_path_spec_pattern(wchar_t *result, const wchar_t *spec, uint64_t capacity)
{
    return expand(result, spec, capacity, true);
}
