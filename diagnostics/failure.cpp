// The failure forms and the abnormal end. Messages go through the C runtime's
// streams: standard error is unbuffered from the start, standard output is
// flushed by exit.
#include "diagnostics/failure.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

void print_os_error(const char *message, uint32_t code)
{
    wchar_t *text = NULL;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, code, 0, (LPWSTR)&text, 0, NULL);
    if (length == 0 || text == NULL) {
        fprintf(stderr, "%s ([Error %lu] <unknown>)\n", message, (unsigned long)code);
        return;
    }
    // System texts end in CR LF; the line gets its own line end instead.
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n'))
        length--;
    text[length] = 0;
    // The text is an argument, never the format: insert markers print as they are.
    fprintf(stderr, "%s ([Error %lu] %ls)\n", message, (unsigned long)code, text);
}

void fail(const char *message)
{
    puts(message);
    exit(2);
}

void fail_on_error_stream(const char *message)
{
    fprintf(stderr, "%s\n", message);
    exit(2);
}

void fail_with_os_error(const char *message, uint32_t code)
{
    print_os_error(message, code);
    exit(2);
}

void fail_spec_expansion(const wchar_t *spec)
{
    fprintf(stderr, "Error, couldn't runtime expand spec '%ls'.\n", spec);
    abnormal_end();
}

void fail_open_for_writing(const wchar_t *path)
{
    fprintf(stderr, "Error, failed to open '%ls' for writing.\n", path);
    exit(2);
}

void abnormal_end(void)
{
    // TerminateProcess on the own process ends every thread at once, from any
    // thread: no exit-time work, no stream flush, no debugger or dialog (the
    // C runtime's abort would print a message of its own first).
    TerminateProcess(GetCurrentProcess(), ABNORMAL_END_STATUS);
    for (;;)
        Sleep(INFINITE);
}
