// The failure forms and the abnormal end, over the one table of failures,
// and the failure clean-up that runs between a message and the end.
// Messages go through the C runtime's streams: standard error is unbuffered
// from the start, standard output is flushed by exit. Where standard error
// leads nowhere, a message box shows the line as well.
#include "diagnostics/failure.h"

#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "build_config/build_config.h"
#include "platform/system_calls.h"

// A message line on its way out, in pieces of this many UTF-16 units: one
// piece holds any line but one with a path near the path buffers' size.
#define LINE_PIECE_UNITS 1024
// Each unit becomes at most three bytes of UTF-8 (a surrogate pair four).
#define LINE_PIECE_BYTES (3 * LINE_PIECE_UNITS)
// The message box's text, in UTF-16 units with its NUL: a quoted path of the
// path buffers' 4096 units with its format, or a message with the system's
// text of a code, which is a few hundred units. A longer line ends in an
// ellipsis, so that a cut is never silent.
#define BOX_TEXT_UNITS 8192

// A failure's line as its message box shows it: the units of the line as
// the message has them, without the console's CR and without the line's
// own end. Collected only when the box is shown (box_wanted).
struct box_text {
    wchar_t units[BOX_TEXT_UNITS];
    size_t length;
    bool cut;
};

// A line whose text comes partly from outside (a path, a path spec, the
// system's words), written whole whatever its characters: the C runtime's
// %ls converts in the C locale and stops at the first character outside it.
// A console takes the UTF-16 text itself; any other stream (a pipe, a file)
// takes UTF-8 through the C runtime, which keeps the order with the other
// output and turns the line end into CR LF as for every other message. An
// ASCII line is the same bytes either way as the runtime's own formatting.
struct message_line {
    FILE *stream;
    HANDLE console; // NULL when the stream is not a console
    wchar_t units[LINE_PIECE_UNITS];
    size_t length;
    box_text *box; // NULL when no box is shown
};

// The system handle behind a C runtime stream, or NULL when it has none.
static HANDLE handle_of(FILE *stream)
{
    intptr_t handle = _get_osfhandle(_fileno(stream));
    // -1: no handle; -2: the runtime's mark for a stream without one.
    if (handle == -1 || handle == -2 || handle == 0)
        return NULL;
    return (HANDLE)handle;
}

static HANDLE console_of(FILE *stream)
{
    HANDLE handle = handle_of(stream);
    // Only a console handle has a console mode.
    DWORD mode = 0;
    if (handle == NULL || !system_calls.GetConsoleMode(handle, &mode))
        return NULL;
    return handle;
}

// Whether the failure's line is also shown in a message box: when standard
// error leads nowhere, as for a GUI program started from Explorer, which
// gets no standard handles, or from a parent that passed a handle value
// naming nothing open. The line on the streams is written all the same.
static bool box_wanted(void)
{
    HANDLE handle = handle_of(stderr);
    if (handle == NULL)
        return true;
    // FILE_TYPE_UNKNOWN with NO_ERROR is a valid handle of no known kind.
    return GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE;
}

static void begin_box(box_text *box)
{
    box->length = 0;
    box->cut = false;
}

// What does not fit is marked.
static void box_put(box_text *box, wchar_t unit)
{
    if (box->cut)
        return;
    // Room for the ellipsis and the NUL.
    if (box->length + 2 >= BOX_TEXT_UNITS) {
        box->units[box->length++] = L'\u2026';
        box->cut = true;
        return;
    }
    box->units[box->length++] = unit;
}

static void box_put_ascii(box_text *box, const char *text)
{
    for (; *text != 0; text++)
        box_put(box, (wchar_t)(unsigned char)*text);
}

// The box waits for the user; its title is the product's name, which says
// whose launcher failed. Whether it could be shown (no desktop, no user32)
// changes nothing: the failure ends the process as it would have without it.
static void show_box(box_text *box)
{
    while (box->length > 0 && (box->units[box->length - 1] == L'\n' || box->units[box->length - 1] == L'\r'))
        box->length--;
    box->units[box->length] = 0;
    system_calls.MessageBoxW(NULL, box->units, build_product_name(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

static void begin_line(message_line *line, FILE *stream, box_text *box)
{
    line->stream = stream;
    line->console = console_of(stream);
    line->length = 0;
    line->box = box;
}

// Writes the units held; before the end of the line, a high surrogate at
// the end waits for its partner, so that a pair is never split. A lone
// surrogate becomes U+FFFD in UTF-8 and goes to a console as it is.
static void write_piece(message_line *line, bool last)
{
    size_t count = line->length;
    if (!last && count > 0 && IS_HIGH_SURROGATE(line->units[count - 1]))
        count--;
    if (line->console != NULL) {
        fflush(line->stream);
        for (size_t done = 0; done < count;) {
            DWORD written = 0;
            if (!system_calls.WriteConsoleW(line->console, line->units + done, (DWORD)(count - done), &written,
                                            NULL) ||
                written == 0)
                break;
            done += written;
        }
    } else if (count > 0) {
        char bytes[LINE_PIECE_BYTES];
        int size = WideCharToMultiByte(CP_UTF8, 0, line->units, (int)count, bytes, (int)sizeof bytes, NULL, NULL);
        // The runtime gives standard error a buffer of its own on the first
        // fwrite; the abnormal end flushes nothing, so the piece goes out now.
        if (size > 0) {
            fwrite(bytes, 1, (size_t)size, line->stream);
            fflush(line->stream);
        }
    }
    for (size_t i = count; i < line->length; i++)
        line->units[i - count] = line->units[i];
    line->length -= count;
}

static void put_stream_unit(message_line *line, wchar_t unit)
{
    // The console gets the line end that the runtime's text mode writes.
    if (line->console != NULL && unit == L'\n')
        put_stream_unit(line, L'\r');
    if (line->length == LINE_PIECE_UNITS)
        write_piece(line, false);
    line->units[line->length++] = unit;
}

static void put_unit(message_line *line, wchar_t unit)
{
    if (line->box != NULL)
        box_put(line->box, unit);
    put_stream_unit(line, unit);
}

// The launcher's own texts are ASCII.
static void put_ascii(message_line *line, const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        put_unit(line, (wchar_t)(unsigned char)text[i]);
}

static void put_wide(message_line *line, const wchar_t *text)
{
    for (; *text != 0; text++)
        put_unit(line, *text);
}

static void end_line(message_line *line)
{
    write_piece(line, true);
}

// " ([Error CODE] SYSTEM TEXT)" and the line end.
static void put_os_error(message_line *line, uint32_t code)
{
    char number[32];
    snprintf(number, sizeof number, " ([Error %lu] ", (unsigned long)code);
    put_ascii(line, number, strlen(number));

    wchar_t *text = NULL;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, code, 0, (LPWSTR)&text, 0, NULL);
    if (length == 0 || text == NULL) {
        put_ascii(line, "<unknown>", 9);
    } else {
        // System texts end in CR LF; the line gets its own line end instead.
        while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n'))
            length--;
        text[length] = 0;
        // Written as it is: insert markers print unchanged.
        put_wide(line, text);
        LocalFree(text);
    }
    put_ascii(line, ")\n", 2);
}

static void write_os_error(const char *message, uint32_t code, box_text *box)
{
    message_line line;
    begin_line(&line, stderr, box);
    put_ascii(&line, message, strlen(message));
    put_os_error(&line, code);
    end_line(&line);
}

void print_os_error(const char *message, uint32_t code)
{
    write_os_error(message, code, NULL);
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

// The box, when there is one, comes after the clean-up: the run folder is
// gone while the user reads it.
[[noreturn]] static void end_as(const failure_definition &definition, box_text *box)
{
    // The message is out before the clean-up, which may take a while; exit
    // would flush it only afterwards. The abnormal end flushes nothing.
    if (definition.status != ABNORMAL_END_STATUS)
        fflush(stdout);
    run_failure_cleanup();
    if (box != NULL)
        show_box(box);
    if (definition.status == ABNORMAL_END_STATUS)
        abnormal_end();
    exit((int)definition.status);
}

void fail(failure which)
{
    const failure_definition &definition = failure_table[which];
    if (definition.stream == FAILURE_STANDARD_OUTPUT)
        puts(definition.text);
    else
        fprintf(stderr, "%s\n", definition.text);
    box_text box;
    const bool boxed = box_wanted();
    if (boxed) {
        begin_box(&box);
        box_put_ascii(&box, definition.text);
    }
    end_as(definition, boxed ? &box : NULL);
}

void fail_with_os_error(failure which, uint32_t code)
{
    box_text box;
    const bool boxed = box_wanted();
    if (boxed)
        begin_box(&box);
    write_os_error(failure_table[which].text, code, boxed ? &box : NULL);
    end_as(failure_table[which], boxed ? &box : NULL);
}

// The table's text is a format with one %ls, where the quoted text goes;
// nothing in either is read as a conversion. The quoted OS-error form adds
// the system's words for `code` after it.
[[noreturn]] static void fail_quoting_with(failure which, const wchar_t *quoted, uint32_t code)
{
    const char *format = failure_table[which].text;
    const char *marker = strstr(format, "%ls");
    if (marker == NULL)
        abnormal_end();
    box_text box;
    const bool boxed = box_wanted();
    if (boxed)
        begin_box(&box);
    message_line line;
    begin_line(&line, stderr, boxed ? &box : NULL);
    put_ascii(&line, format, (size_t)(marker - format));
    put_wide(&line, quoted);
    put_ascii(&line, marker + 3, strlen(marker + 3));
    if (failure_table[which].form == FAILURE_FORM_QUOTED_OS_ERROR)
        put_os_error(&line, code);
    end_line(&line);
    end_as(failure_table[which], boxed ? &box : NULL);
}

[[noreturn]] static void fail_quoting(failure which, const wchar_t *quoted)
{
    fail_quoting_with(which, quoted, 0);
}

void fail_quoting_os_error(failure which, const wchar_t *quoted, uint32_t code)
{
    fail_quoting_with(which, quoted, code);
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

void fail_target_exists(const wchar_t *directory)
{
    fail_quoting(FAILURE_TARGET_EXISTS, directory);
}

void fail_target_unprotected(const wchar_t *directory)
{
    fail_quoting(FAILURE_TARGET_UNPROTECTED, directory);
}

void abnormal_end(void)
{
    run_failure_cleanup();
    // TerminateProcess on the own process ends every thread at once, from any
    // thread: no exit-time work, no stream flush, no debugger or dialog (the
    // C runtime's abort would print a message of its own first).
    system_calls.TerminateProcess(GetCurrentProcess(), ABNORMAL_END_STATUS);
    for (;;)
        system_calls.Sleep(INFINITE);
}
