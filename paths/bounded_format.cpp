// The two bounded number formatters. Unlike the append rule, they cut a text
// that does not fit at the capacity (keeping it terminated) and say so only
// in their result; their callers format numbers into buffers far larger than
// any number's text.
#include "paths/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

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
