// The bounded-append rule and the two bounded number formatters. Nothing here
// truncates silently: a text that does not fit ends the process.
#include "paths/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "diagnostics/failure.h"

// Length of the terminated text in buffer; a buffer without a terminator
// within its capacity has already broken the rule.
static uint64_t bounded_length(const wchar_t *buffer, uint64_t capacity)
{
    for (uint64_t length = 0; length < capacity; length++)
        if (buffer[length] == 0)
            return length;
    abnormal_end();
}

static void append_unit(wchar_t *buffer, uint64_t *length, uint64_t capacity, wchar_t unit)
{
    // The unit and the new terminator both need room.
    if (capacity - *length < 2)
        abnormal_end();
    buffer[*length] = unit;
    (*length)++;
    buffer[*length] = 0;
}

void append_wide(wchar_t *buffer, const wchar_t *source, uint64_t capacity)
{
    if (source == NULL)
        abnormal_end();
    uint64_t length = bounded_length(buffer, capacity);
    for (; *source != 0; source++)
        append_unit(buffer, &length, capacity, *source);
}

void append_ascii_to_wide(wchar_t *buffer, const char *source, uint64_t capacity)
{
    if (source == NULL)
        abnormal_end();
    uint64_t length = bounded_length(buffer, capacity);
    for (; *source != 0; source++) {
        const char narrow[2] = {*source, 0};
        wchar_t wide[2] = {0, 0};
        if (mbstowcs(wide, narrow, 2) != 1)
            abnormal_end();
        append_unit(buffer, &length, capacity, wide[0]);
    }
}

int format_narrow(char *buffer, size_t capacity, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = vsnprintf(buffer, capacity, format, arguments);
    va_end(arguments);
    // Older C runtimes leave a cut text unterminated.
    if (capacity > 0)
        buffer[capacity - 1] = 0;
    return result;
}

int format_wide(wchar_t *buffer, size_t capacity, const wchar_t *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int result = capacity > 0 ? _vsnwprintf(buffer, capacity, format, arguments) : -1;
    va_end(arguments);
    if (capacity > 0) {
        // The runtime reports a cut text as -1 and may leave it unterminated.
        if (result < 0 || (size_t)result >= capacity)
            result = -1;
        buffer[capacity - 1] = 0;
    }
    return result;
}
