// Bounded wide text: the append rule every fixed-size text buffer obeys
// (text.cpp), and the two bounded number formatters (bounded_format.cpp).
// Used by every subsystem of the launcher.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ARRAY_UNITS(array) (sizeof(array) / sizeof((array)[0]))

// Appends source to the terminated text in buffer (capacity in units, the
// terminator counted) or ends the process abnormally; never truncates.
void append_wide(wchar_t *buffer, const wchar_t *source, uint64_t capacity);
void append_ascii_to_wide(wchar_t *buffer, const char *source, uint64_t capacity);

// snprintf and swprintf semantics: a text longer than the capacity is cut
// there, terminated, and reported by a result of at least the capacity
// (format_narrow) or -1 (format_wide). Only for numbers in buffers that
// their text cannot fill; callers do not examine the result.
int format_narrow(char *buffer, size_t capacity, const char *format, ...) __attribute__((format(printf, 3, 4)));
int format_wide(wchar_t *buffer, size_t capacity, const wchar_t *format, ...);
