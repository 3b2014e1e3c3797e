// Reading and replacing a manifest's requested execution level: a scan of
// the markup that steps over comments, finds the element by its local name
// and reads its attributes up to the end of its tag.
#include "tools/pack/image/manifest_level.h"

#include <algorithm>
#include <cstring>

namespace {

bool is_xml_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// '=' ends a name too, so in level="x" the attribute's name stops before its value, and '/' makes
// the name of "<a/>" come out as "a".
bool is_name_end(uint8_t c) { return is_xml_space(c) || c == '/' || c == '>' || c == '='; }

// `at` must not exceed the size: the subtraction is unsigned and would wrap. Text cut short by the
// end of the bytes does not match.
bool starts_with(const std::vector<uint8_t> &bytes, size_t at, const char *text)
{
    const size_t length = strlen(text);
    return bytes.size() - at >= length && std::equal(text, text + length, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The name's part after its namespace prefix: "level" of "x:level".
std::string local_name(const std::vector<uint8_t> &bytes, size_t begin, size_t end)
{
    std::string name(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The level attribute among the attributes that start at `at`, up to the
// end of the tag.
std::optional<level_attribute> level_in_tag(const std::vector<uint8_t> &m, size_t at)
{
    // Each round consumes one name="value" pair and leaves `at` behind its closing quote. Anything
    // that does not parse as such a pair ends the search with nothing, as does the end of the tag.
    while (true) {
        while (at < m.size() && is_xml_space(m[at]))
            at++;
        if (at >= m.size() || m[at] == '>' || m[at] == '/')
            return std::nullopt;
        const size_t name_begin = at;
        while (at < m.size() && !is_name_end(m[at]))
            at++;
        const size_t name_end = at;
        while (at < m.size() && is_xml_space(m[at]))
            at++;
        if (at >= m.size() || m[at] != '=' || name_end == name_begin)
            return std::nullopt;
        at++;
        while (at < m.size() && is_xml_space(m[at]))
            at++;
        if (at >= m.size() || (m[at] != '"' && m[at] != '\''))
            return std::nullopt;
        const uint8_t quote = m[at];
        // Only the quote character that opened the value closes it, so a '>', a '/' or the other
        // kind of quote inside a value does not end the tag early.
        const auto value_end = std::find(m.begin() + static_cast<std::ptrdiff_t>(at) + 1, m.end(), quote);
        if (value_end == m.end())
            return std::nullopt;
        const size_t end = static_cast<size_t>(value_end - m.begin());
        // `at` is still on the opening quote, and end is the closing one, exclusive. With
        // level="asInvoker" starting at byte 0, the quote is at 6, so the result is 7 to 16.
        if (local_name(m, name_begin, name_end) == "level")
            return level_attribute{at + 1, end};
        at = end + 1;
    }
}

} // namespace

const char *execution_level_name(execution_level level)
{
    switch (level) {
    case execution_level::as_invoker:
        return "asInvoker";
    case execution_level::highest_available:
        return "highestAvailable";
    case execution_level::require_administrator:
        break;
    }
    return "requireAdministrator";
}

// Compares against execution_level_name, so each spelling is kept in one place. The match is
// exact, including case.
std::optional<execution_level> execution_level_named(const std::string &text)
{
    for (execution_level level :
         {execution_level::as_invoker, execution_level::highest_available, execution_level::require_administrator})
        if (text == execution_level_name(level))
            return level;
    return std::nullopt;
}

std::optional<level_attribute> find_level_attribute(const std::vector<uint8_t> &manifest)
{
    for (size_t at = 0; at < manifest.size(); at++) {
        if (starts_with(manifest, at, "<!--")) {
            const char *const close = "-->";
            // The search starts behind the four bytes of "<!--", so the opening dashes cannot also
            // serve as the closing ones.
            const auto end = std::search(manifest.begin() + static_cast<std::ptrdiff_t>(at) + 4, manifest.end(), close,
                                         close + 3);
            if (end == manifest.end())
                return std::nullopt;
            // Leaves `at` on the '>' of "-->", and the loop's increment steps past it. For
            // "<!--a-->" at 0 the close is found at 5, `at` becomes 7, and scanning resumes at 8.
            at = static_cast<size_t>(end - manifest.begin()) + 2;
            continue;
        }
        if (manifest[at] != '<')
            continue;
        // A closing tag yields an empty name here, because its '/' ends the name at once, so it
        // never matches.
        size_t name_end = at + 1;
        while (name_end < manifest.size() && !is_name_end(manifest[name_end]))
            name_end++;
        // The first matching element decides: if it has no readable level, later ones are not
        // tried.
        if (local_name(manifest, at + 1, name_end) == "requestedExecutionLevel")
            return level_in_tag(manifest, name_end);
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> with_execution_level(const std::vector<uint8_t> &manifest, execution_level level)
{
    const std::optional<level_attribute> found = find_level_attribute(manifest);
    if (!found)
        return std::nullopt;
    const std::string name = execution_level_name(level);
    // The range leaves out the quotes, so they are copied with the text around it, and the new
    // name may be longer or shorter than the old.
    std::vector<uint8_t> out(manifest.begin(), manifest.begin() + static_cast<std::ptrdiff_t>(found->begin));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), manifest.begin() + static_cast<std::ptrdiff_t>(found->end), manifest.end());
    return out;
}
