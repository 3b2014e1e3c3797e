// Environment access: the process environment block first, then the copy of
// every C runtime already loaded into the process, so that code reading the
// environment through any of them sees the launcher's changes.
#include "paths/environment.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "diagnostics/failure.h"
#include "paths/text.h"

// One value of the largest size the platform allows, and its terminator.
#define ENVIRONMENT_VALUE_UNITS 32768
// A variable name and its terminator: the launcher's longest,
// MERVAX_ONEFILE_DIRECTORY, has 24 characters; a name of 40 or more ends the
// process.
#define NAME_UNITS 40
// The same name where it is widened for the C runtimes' copies, which join
// it to "=" and the value in a heap text of their own: larger than
// NAME_UNITS, so this step never refuses a name that the block took.
#define RUNTIME_NAME_UNITS 64

static const wchar_t *const c_runtime_modules[] = {
    L"ucrtbase.dll", L"msvcrt.dll",   L"msvcr80.dll",  L"msvcr90.dll",
    L"msvcr100.dll", L"msvcr110.dll", L"msvcr120.dll",
};

typedef int(__cdecl *wputenv_function)(const wchar_t *text);

wchar_t *get_environment(const char *name)
{
    wchar_t wide_name[NAME_UNITS] = {0};
    append_ascii_to_wide(wide_name, name, ARRAY_UNITS(wide_name));
    wchar_t value[ENVIRONMENT_VALUE_UNITS];
    DWORD length = GetEnvironmentVariableW(wide_name, value, ARRAY_UNITS(value));
    // 0 is absent, empty or failed; the capacity or more is the size a value
    // too long for the buffer would need.
    if (length == 0 || length >= ARRAY_UNITS(value))
        return NULL;
    return _wcsdup(value);
}

void set_environment(const char *name, const wchar_t *value)
{
    wchar_t wide_name[NAME_UNITS] = {0};
    append_ascii_to_wide(wide_name, name, ARRAY_UNITS(wide_name));
    SetEnvironmentVariableW(wide_name, value);
    sync_runtime_environment(name, value);
}

void sync_runtime_environment(const char *name, const wchar_t *value)
{
    wchar_t wide_name[RUNTIME_NAME_UNITS] = {0};
    append_ascii_to_wide(wide_name, name, ARRAY_UNITS(wide_name));
    size_t name_length = wcslen(wide_name);
    size_t value_length = wcslen(value);
    // NAME=value and its terminator. The runtimes keep pointing into this
    // text, so it is never released.
    size_t units = name_length + 1 + value_length + 1;
    wchar_t *text = (wchar_t *)malloc(units * sizeof(wchar_t));
    if (text == NULL)
        abnormal_end();
    text[0] = 0;
    append_wide(text, wide_name, units);
    append_wide(text, L"=", units);
    append_wide(text, value, units);

    _wputenv(text);
    for (size_t i = 0; i < ARRAY_UNITS(c_runtime_modules); i++) {
        HMODULE module = GetModuleHandleW(c_runtime_modules[i]);
        if (module == NULL)
            continue;
        wputenv_function wputenv = (wputenv_function)(void *)GetProcAddress(module, "_wputenv");
        if (wputenv != NULL)
            wputenv(text);
    }
}
