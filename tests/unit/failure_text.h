// What the launcher's failure forms print, as the Windows-side tests expect
// it in a death test: a pattern that matches exactly one text, and the line
// that fail_with_os_error prints for a message and a code; the other lines
// come from the table (tests/support/failure_lines.h). Header-only, for the
// unit-test and the run-mechanism test programs.
#pragma once

#include <ctype.h>
#include <stdint.h>
#include <windows.h>

#include <string>

#include "tests/support/failure_lines.h"

// A death-test pattern that matches exactly `text` and nothing around it.
inline std::string exactly(const std::string &text)
{
    std::string pattern = "^";
    for (char c : text) {
        if (c == '\n')
            pattern += "\\n";
        else if (c == '\r')
            pattern += "\\r";
        else if (ispunct((unsigned char)c))
            pattern += std::string("\\") + c;
        else
            pattern += c;
    }
    return pattern + "$";
}

// The message, then the system's text for the code without its line end
// (the launcher's C runtime converts it in the C locale: ASCII here).
inline std::string os_error_line(const char *message, uint32_t code)
{
    wchar_t *text = NULL;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, code, 0, (LPWSTR)&text, 0, NULL);
    std::string system_text;
    for (DWORD i = 0; text != NULL && i < length; i++)
        system_text += text[i] < 0x80 ? (char)text[i] : '?';
    if (length == 0 || text == NULL)
        system_text = "<unknown>";
    LocalFree(text);
    while (!system_text.empty() && (system_text.back() == '\r' || system_text.back() == '\n'))
        system_text.pop_back();
    return std::string(message) + " ([Error " + std::to_string(code) + "] " + system_text + ")\n";
}
