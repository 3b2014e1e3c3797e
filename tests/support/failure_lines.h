// The launcher's failure lines as the tests expect them, built from the
// failure table, so that no test types a message of its own. Header-only
// plain C++: the host tests and the Windows-side tests include it alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/failure_table.h"

namespace support {

// The table's text of a failure: the whole message of a fixed or system-error
// failure (without line end), the format of a quoted one.
inline std::string failure_text(failure which)
{
    return failure_table[which].text;
}

// The line a fixed-text failure prints: its text, then `ending` (the host
// reads "\r\n" from the launcher's text-mode streams, a Windows-side test
// that captures them "\n").
inline std::string failure_line(failure which, std::string_view ending)
{
    return failure_text(which) + std::string(ending);
}

// The line a quoted failure prints for `quoted`, as the reader sees it
// (UTF-8 on the host, the units themselves on a console): the table's format
// with the text in place of its "%ls", and `ending` in place of the format's
// own "\n". The table's texts are ASCII, so they widen unit by unit.
template <class Unit>
std::basic_string<Unit> quoted_failure_line_of(failure which, std::basic_string_view<Unit> quoted,
                                               std::basic_string_view<Unit> ending)
{
    const std::string format = failure_text(which);
    const size_t marker = format.find("%ls");
    if (marker == std::string::npos || format.empty() || format.back() != '\n') {
        const std::string refused = "(failure " + std::to_string(which) + " has no quoted form: " + format + ")";
        return std::basic_string<Unit>(refused.begin(), refused.end());
    }
    std::basic_string<Unit> line(format.begin(), format.begin() + static_cast<std::ptrdiff_t>(marker));
    line += quoted;
    line.append(format.begin() + static_cast<std::ptrdiff_t>(marker + 3), format.end() - 1);
    line += ending;
    return line;
}

inline std::string quoted_failure_line(failure which, std::string_view quoted, std::string_view ending)
{
    return quoted_failure_line_of<char>(which, quoted, ending);
}

inline std::wstring quoted_failure_line(failure which, std::wstring_view quoted, std::wstring_view ending)
{
    return quoted_failure_line_of<wchar_t>(which, quoted, ending);
}

// The message of a quoted OS-error failure for `quoted`: the table's format
// with the text in place of its "%ls", which the system's words then follow
// as after any OS-error message.
inline std::string quoted_failure_message(failure which, std::string_view quoted)
{
    const std::string format = failure_text(which);
    const size_t marker = format.find("%ls");
    if (marker == std::string::npos || failure_table[which].form != FAILURE_FORM_QUOTED_OS_ERROR)
        return "(failure " + std::to_string(which) + " has no quoted OS-error form: " + format + ")";
    return format.substr(0, marker) + std::string(quoted) + format.substr(marker + 3);
}

// The text that a quoted failure's line, ended with `ending`, quotes; nothing
// when `line` is anything else than that one line.
inline std::optional<std::string> quoted_failure_text(failure which, std::string_view line,
                                                      std::string_view ending)
{
    const size_t marker = failure_text(which).find("%ls");
    const std::string around = quoted_failure_line(which, "", ending);
    if (marker == std::string::npos || line.size() < around.size() ||
        line.substr(0, marker) != std::string_view(around).substr(0, marker) ||
        line.substr(line.size() - (around.size() - marker)) != std::string_view(around).substr(marker))
        return std::nullopt;
    return std::string(line.substr(marker, line.size() - around.size()));
}

// The error code that a system-error failure's line at the start of `text`
// names ("MESSAGE ([Error CODE] SYSTEM TEXT)"), or 0 when `text` starts
// otherwise; for a quoted OS-error failure, give its message
// (quoted_failure_message).
inline uint32_t failure_error_code(std::string_view message, std::string_view text)
{
    const std::string start = std::string(message) + " ([Error ";
    if (text.substr(0, start.size()) != start)
        return 0;
    uint64_t code = 0;
    size_t at = start.size();
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && code <= UINT32_MAX; at++)
        code = code * 10 + static_cast<uint64_t>(text[at] - '0');
    const bool whole = at > start.size() && at < text.size() && text[at] == ']' && code <= UINT32_MAX;
    return whole ? static_cast<uint32_t>(code) : 0;
}
inline uint32_t failure_error_code(failure which, std::string_view text)
{
    return failure_error_code(failure_text(which), text);
}

} // namespace support
