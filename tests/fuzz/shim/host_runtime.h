// Force-included into the launcher files of the host build: the names of the
// Windows C runtime that glibc spells differently. The host keeps its own
// 32-bit wchar_t, so glibc's wide functions (and the sanitizers' checks of
// them) apply as they are; the walk's texts are UTF-16 units either way, each
// held in one wchar_t.
#pragma once

#include <stdarg.h>
#include <stdlib.h>
#include <wchar.h>

static inline wchar_t *_wcsdup(const wchar_t *text)
{
    return wcsdup(text);
}

static inline int _vsnwprintf(wchar_t *buffer, size_t capacity, const wchar_t *format, va_list arguments)
{
    return vswprintf(buffer, capacity, format, arguments);
}
