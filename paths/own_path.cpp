// The launcher's own executable path, computed once per form and kept, and the
// canonical form (final path, short directory part) in which two instances
// recognise that they run the same executable file.
#include "paths/own_path.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "diagnostics/failure.h"
#include "paths/text.h"
#include "platform/system_calls.h"

// One form of the own path: the canonical long path, and the kept result
// with its directory part shortened.
struct own_path_form {
    wchar_t long_path[OWN_PATH_UNITS];
    wchar_t result[OWN_PATH_UNITS];
};

// [0] plain, [1] resolved.
static own_path_form own_path_forms[2];

typedef DWORD(WINAPI *final_path_function)(HANDLE file, LPWSTR path, DWORD capacity, DWORD flags);

const wchar_t *own_executable_path(bool resolve)
{
    own_path_form *form = &own_path_forms[resolve ? 1 : 0];
    const own_path_form *other = &own_path_forms[resolve ? 0 : 1];
    if (form->result[0] != 0)
        return form->result;
    GetModuleFileNameW(NULL, form->long_path, OWN_PATH_UNITS);
    canonicalise_path(form->long_path, OWN_PATH_UNITS, resolve);
    // The resolved path is mostly the plain one: the same long path has the
    // same short form, and the system walks every component of the path
    // again for each GetShortPathNameW (about 1 ms under Wine).
    if (other->result[0] != 0 && wcscmp(other->long_path, form->long_path) == 0) {
        wmemcpy(form->result, other->result, OWN_PATH_UNITS);
        return form->result;
    }
    wmemcpy(form->result, form->long_path, OWN_PATH_UNITS);
    shorten_directory_part(form->result, OWN_PATH_UNITS);
    return form->result;
}

// Moves the text from index `from` on to the start of the buffer.
static void move_to_start(wchar_t *buffer, size_t from)
{
    memmove(buffer, buffer + from, (wcslen(buffer + from) + 1) * sizeof(wchar_t));
}

void canonicalise_path(wchar_t *buffer, uint64_t capacity, bool resolve)
{
    if (wcsnlen(buffer, capacity) >= capacity)
        abnormal_end();
    if (!resolve)
        return;
    HANDLE file = system_calls.CreateFileW(buffer, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    // Looked up at run time: the export is missing on the oldest systems.
    final_path_function final_path = (final_path_function)(void *)GetProcAddress(
        GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW");
    if (final_path != NULL) {
        DWORD length = final_path(file, buffer, (DWORD)capacity, 0);
        system_calls.CloseHandle(file);
        if (length >= capacity)
            abnormal_end();
    } else {
        system_calls.CloseHandle(file);
    }

    // \\?\C:\... becomes C:\..., \\?\UNC\server\share\... becomes \\server\share\...
    if (wcsncmp(buffer, L"\\\\?\\", 4) == 0 && buffer[4] != 0 && buffer[5] == L':')
        move_to_start(buffer, 4);
    if (wcsncmp(buffer, L"\\\\?\\UNC\\", 8) == 0) {
        move_to_start(buffer, 6);
        buffer[0] = L'\\';
    }
}

void shorten_directory_part(wchar_t *buffer, uint64_t capacity)
{
    wchar_t *last_backslash = wcsrchr(buffer, L'\\');
    wchar_t *last_component = NULL;
    if (last_backslash != NULL) {
        *last_backslash = 0;
        last_component = _wcsdup(last_backslash + 1);
        if (last_component == NULL)
            abnormal_end();
    }

    // One call into a buffer that holds any path of the launcher's: the
    // system walks every component of the path for each call, so the size
    // is asked for first only for a short form that would not fit.
    wchar_t short_form[OWN_PATH_UNITS];
    DWORD length = GetShortPathNameW(buffer, short_form, OWN_PATH_UNITS);
    if (length >= OWN_PATH_UNITS) {
        // Longer than any path buffer of the launcher: the copy below could
        // not hold it either.
        abnormal_end();
    }
    // No short form to be had (the directory does not exist, or the
    // platform refuses): the directory part stays long.
    if (length != 0) {
        buffer[0] = 0;
        append_wide(buffer, short_form, capacity);
    }

    if (last_component != NULL) {
        if (wcslen(buffer) + 2 > capacity)
            abnormal_end();
        append_wide(buffer, L"\\", capacity);
        append_wide(buffer, last_component, capacity);
        free(last_component);
    }
}
