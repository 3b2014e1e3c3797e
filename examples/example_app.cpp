// The example application: the library that the launcher's child loads from
// the run's folder and calls through run_code. It prints what an application
// sees at run time: its arguments, the run variables, the files unpacked
// beside it, a greeting from its own helper library and a data file.
//
//   --exit N    return N (decimal, 0x hex, or negative) instead of 0
//   --wait MS   sleep MS milliseconds before returning (time to look at the
//               run's folder, or to press Ctrl+C)
//
// Output is UTF-8 on standard output, which the child inherited from the
// launcher the user started.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "example_helper.h"

#define LINE_UNITS 8192
#define PATH_UNITS 2048

// Formats into a buffer of `capacity` units; a text that does not fit is cut,
// but always terminated.
static void format(wchar_t *buffer, size_t capacity, const wchar_t *pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    int length = _vsnwprintf(buffer, capacity - 1, pattern, arguments);
    va_end(arguments);
    buffer[length < 0 ? capacity - 1 : (size_t)length] = 0;
}

// One line, formatted, converted to UTF-8 and written at once: nothing waits
// in a buffer if the run is interrupted.
static void say(const wchar_t *pattern, ...)
{
    wchar_t line[LINE_UNITS];
    va_list arguments;
    va_start(arguments, pattern);
    int length = _vsnwprintf(line, LINE_UNITS - 1, pattern, arguments);
    va_end(arguments);
    if (length < 0) // cut: keep what fits
        length = LINE_UNITS - 1;
    line[length++] = L'\n';

    char bytes[LINE_UNITS * 3];
    int size = WideCharToMultiByte(CP_UTF8, 0, line, length, bytes, sizeof bytes, NULL, NULL);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, (DWORD)size, &written, NULL);
}

static void show_variable(const wchar_t *name)
{
    wchar_t value[LINE_UNITS];
    DWORD length = GetEnvironmentVariableW(name, value, LINE_UNITS);
    if (length == 0 || length >= LINE_UNITS)
        say(L"  %-26ls (not set)", name);
    else
        say(L"  %-26ls %ls", name, value);
}

// Every file below `folder`, with its size; `prefix` is the part of the path
// relative to the application's folder.
static void list_files(const wchar_t *folder, const wchar_t *prefix)
{
    wchar_t pattern[PATH_UNITS];
    format(pattern, PATH_UNITS, L"%ls\\*", folder);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const wchar_t *name = found.cFileName;
        if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0)
            continue;
        wchar_t path[PATH_UNITS], relative[PATH_UNITS];
        format(path, PATH_UNITS, L"%ls\\%ls", folder, name);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            format(relative, PATH_UNITS, L"%ls%ls\\", prefix, name);
            say(L"  %ls", relative);
            list_files(path, relative);
        } else {
            format(relative, PATH_UNITS, L"%ls%ls", prefix, name);
            say(L"  %-30ls %lu bytes", relative, found.nFileSizeLow);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

static void show_data_file(const wchar_t *folder)
{
    wchar_t path[PATH_UNITS];
    format(path, PATH_UNITS, L"%ls\\data\\greeting.txt", folder);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        say(L"  cannot open %ls (error %lu)", path, GetLastError());
        return;
    }
    char bytes[4096];
    DWORD got = 0;
    ReadFile(file, bytes, sizeof bytes, &got, NULL);
    CloseHandle(file);
    while (got > 0 && (bytes[got - 1] == '\n' || bytes[got - 1] == '\r'))
        got--;
    wchar_t text[4096];
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes, (int)got, text, 4095);
    text[units] = 0;
    say(L"  %ls", text);
}

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *library_path)
{
    int exit_code = 0;
    unsigned long wait_ms = 0;

    say(L"Arguments (%d):", argc);
    for (int i = 0; i < argc; i++) {
        say(L"  [%d] \"%ls\"", i, argv[i]);
        if (i + 1 < argc && wcscmp(argv[i], L"--exit") == 0)
            exit_code = (int)_wcstoi64(argv[i + 1], NULL, 0);
        if (i + 1 < argc && wcscmp(argv[i], L"--wait") == 0)
            wait_ms = wcstoul(argv[i + 1], NULL, 10);
    }

    say(L"Application library:");
    say(L"  %ls", library_path);

    say(L"Run variables:");
    show_variable(L"MERVAX_ONEFILE_DIRECTORY");
    show_variable(L"MERVAX_ORIGINAL_ARGV0");
    show_variable(L"MERVAX_ONEFILE_PARENT");
    show_variable(L"MERVAX_ONEFILE_TIME_US");
    show_variable(L"MERVAX_ONEFILE_RANDOM");
    say(L"  (this process: %lu)", GetCurrentProcessId());

    // The folder of the application library is the run's folder.
    wchar_t folder[PATH_UNITS];
    format(folder, PATH_UNITS, L"%ls", library_path);
    wchar_t *last_backslash = wcsrchr(folder, L'\\');
    if (last_backslash != NULL)
        *last_backslash = 0;
    say(L"Files in %ls:", folder);
    list_files(folder, L"");

    say(L"Helper library:");
    wchar_t greeting[256];
    if (helper_greeting(L"world", greeting, 256))
        say(L"  %ls", greeting);
    say(L"  loaded from %ls", helper_loaded_from());

    say(L"Data file:");
    show_data_file(folder);

    if (wait_ms > 0) {
        say(L"Waiting %lu ms...", wait_ms);
        Sleep(wait_ms);
    }
    say(L"Returning %d (0x%08x).", exit_code, (unsigned)exit_code);
    return exit_code;
}
