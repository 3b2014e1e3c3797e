// The failure forms and the abnormal end, over the one table of failures,
// and the failure clean-up that runs between a message and the end.
// Messages go through the C runtime's streams: standard error is unbuffered
// from the start, standard output is flushed by exit.
#include "diagnostics/failure.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static failure_cleanup installed_cleanup;

void set_failure_cleanup(failure_cleanup cleanup)
{
    __atomic_store_n(&installed_cleanup, cleanup, __ATOMIC_SEQ_CST);
}

// Taken out before it runs, so that a failure inside it, or on the other
// thread meanwhile, finds none and ends the process as it is.
static void run_failure_cleanup(void)
{
    failure_cleanup cleanup = __atomic_exchange_n(&installed_cleanup, (failure_cleanup)NULL, __ATOMIC_SEQ_CST);
    if (cleanup != NULL)
        cleanup();
}

[[noreturn]] static void end_as(const failure_definition &definition)
{
    if (definition.status == ABNORMAL_END_STATUS)
        abnormal_end();
    // The message is out before the clean-up, which may take a while; exit
    // would flush it only afterwards.
    fflush(stdout);
    run_failure_cleanup();
    exit((int)definition.status);
}

void fail(failure which)
{
    const failure_definition &definition = failure_table[which];
    if (definition.stream == FAILURE_STANDARD_OUTPUT)
        puts(definition.text);
    else
        fprintf(stderr, "%s\n", definition.text);
    end_as(definition);
}

void fail_with_os_error(failure which, uint32_t code)
{
    print_os_error(failure_table[which].text, code);
    end_as(failure_table[which]);
}

// The table's text is a format with one %ls; it is printed around the quoted
// text with a literal format, so that nothing in either is read as a
// conversion.
[[noreturn]] static void fail_quoting(failure which, const wchar_t *quoted)
{
    const char *format = failure_table[which].text;
    const char *marker = strstr(format, "%ls");
    if (marker == NULL)
        abnormal_end();
    fprintf(stderr, "%.*s%ls%s", (int)(marker - format), format, quoted, marker + 3);
    end_as(failure_table[which]);
}

void fail_spec_expansion(const wchar_t *spec)
{
    fail_quoting(FAILURE_SPEC_EXPANSION, spec);
}

void fail_open_for_writing(const wchar_t *path)
{
    fail_quoting(FAILURE_OPEN_FOR_WRITING, path);
}

void fail_target_not_from_run(const wchar_t *target_directory)
{
    fail_quoting(FAILURE_TARGET_NOT_FROM_RUN, target_directory);
}

void abnormal_end(void)
{
    run_failure_cleanup();
    // TerminateProcess on the own process ends every thread at once, from any
    // thread: no exit-time work, no stream flush, no debugger or dialog (the
    // C runtime's abort would print a message of its own first).
    TerminateProcess(GetCurrentProcess(), ABNORMAL_END_STATUS);
    for (;;)
        Sleep(INFINITE);
}
