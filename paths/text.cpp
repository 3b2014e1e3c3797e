// The bounded-append rule: nothing appended here is cut short; a text that
// does not fit ends the process. Plain C++ over the C runtime, so that the
// host build of the payload walk uses it as well.
#include "paths/text.h"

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
