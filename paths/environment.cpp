// Environment access: the process environment block first, then the copy of
// every C runtime already loaded into the process, so that code reading the
// environment through any of them sees the launcher's changes.
#include "paths/environment.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>
#include <psapi.h>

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

// The modules of the process that one listing takes; a process with more
// is looked up name by name instead.
#define LISTED_MODULES_MAX 1024
// A module's path and its terminator, of any length the system gives.
#define MODULE_PATH_UNITS 32768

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

// Whether the module's file name is one of c_runtime_modules, as a look-up
// by name would find it. The look-up itself is not made for each runtime:
// for a name that is not loaded, Wine searches the library path on disk,
// about 0.2 ms a name, seven names for every variable set.
static bool is_listed_runtime(HMODULE module)
{
    // Main thread only, and too large for its stack.
    static wchar_t path[MODULE_PATH_UNITS];
    DWORD units = GetModuleFileNameW(module, path, ARRAY_UNITS(path));
    if (units == 0 || units >= ARRAY_UNITS(path))
        return false;
    const wchar_t *file_name = path;
    for (const wchar_t *unit = path; *unit != 0; unit++)
        if (*unit == L'\\' || *unit == L'/')
            file_name = unit + 1;
    for (size_t i = 0; i < ARRAY_UNITS(c_runtime_modules); i++)
        if (CompareStringOrdinal(file_name, -1, c_runtime_modules[i], -1, TRUE) == CSTR_EQUAL)
            return true;
    return false;
}

// The runtime's own _wputenv, unless it is the launcher's, which was handed
// the text already.
static void hand_to_runtime(HMODULE module, wchar_t *text)
{
    if (module == NULL)
        return;
    wputenv_function wputenv = (wputenv_function)(void *)GetProcAddress(module, "_wputenv");
    if (wputenv != NULL && wputenv != &_wputenv)
        wputenv(text);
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
    HMODULE modules[LISTED_MODULES_MAX];
    DWORD listed_bytes = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &listed_bytes) ||
        listed_bytes > sizeof modules) {
        for (size_t i = 0; i < ARRAY_UNITS(c_runtime_modules); i++)
            hand_to_runtime(GetModuleHandleW(c_runtime_modules[i]), text);
        return;
    }
    for (DWORD i = 0; i < listed_bytes / sizeof(HMODULE); i++)
        if (is_listed_runtime(modules[i]))
            hand_to_runtime(modules[i], text);
}
