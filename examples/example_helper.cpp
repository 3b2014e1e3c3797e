// The helper library: a greeting and the path the loader took it from.
#define EXAMPLE_HELPER_BUILD
#include "example_helper.h"

#include <stdio.h>
#include <windows.h>

#define OWN_PATH_UNITS 2048

static wchar_t own_path[OWN_PATH_UNITS];

bool helper_greeting(const wchar_t *name, wchar_t *buffer, unsigned capacity)
{
    int written = _snwprintf(buffer, capacity, L"Hello, %ls, from the helper library!", name);
    // _snwprintf neither terminates nor reports the length of a cut text.
    if (written < 0 || (unsigned)written >= capacity) {
        if (capacity > 0)
            buffer[0] = 0;
        return false;
    }
    return true;
}

const wchar_t *helper_loaded_from(void)
{
    if (own_path[0] == 0) {
        HMODULE self = NULL;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (const wchar_t *)(void *)&helper_loaded_from, &self);
        DWORD length = GetModuleFileNameW(self, own_path, OWN_PATH_UNITS);
        if (length == 0 || length >= OWN_PATH_UNITS)
            own_path[0] = 0;
    }
    return own_path;
}
