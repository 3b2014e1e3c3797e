// The fixture applications' output and the launcher's target folders.
#include "tests/support/run_output.h"

#include <algorithm>
#include <cstdio>
#include <regex>

#include "tests/driver/wire_text.h"
#include "tests/support/failure_lines.h"
#include "tests/support/wine.h"

namespace support {

// Only one '\r' is dropped from each line, and a final line without a line end still counts, while
// a line end at the very end adds no empty line: "a\r\n\nb" and "a\r\n\nb\n" both give "a", "",
// "b".
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        // Without a further '\n', end is text.size(), so start lands one past it and the loop
        // stops.
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> probe_value(std::string_view out, std::string_view key)
{
    // The '=' belongs to the prefix, so that key "dir" does not match a line "dirs=x".
    std::string prefix = std::string(key) + "=";
    for (const auto &line : lines_of(out))
        if (line.rfind(prefix, 0) == 0)
            return wire::percent_decode(line.substr(prefix.size()));
    return std::nullopt;
}

std::vector<std::string> probe_raw_values(std::string_view out, std::string_view key)
{
    std::vector<std::string> values;
    std::string prefix = std::string(key) + "=";
    for (const auto &line : lines_of(out))
        if (line.rfind(prefix, 0) == 0)
            values.push_back(line.substr(prefix.size()));
    return values;
}

static bool is_cached_host_name(std::string_view name)
{
    const std::string_view host_start = ".mervax-host.", host_end = ".exe";
    // The length test must come first: for a name shorter than host_end the subtraction below
    // would wrap around and substr would throw.
    return name.size() >= host_start.size() + host_end.size() - 1 && name.substr(0, host_start.size()) == host_start &&
           name.substr(name.size() - host_end.size()) == host_end;
}

bool is_launcher_file_name(std::string_view name)
{
    return name == run_marker_name || name == run_host_name || name == cache_record_name || is_cached_host_name(name);
}

std::vector<std::string> cached_hosts_in(const fs::path &folder)
{
    std::vector<std::string> hosts;
    std::error_code error;
    // With the error code, a folder that is missing or cannot be opened gives an empty range, and
    // so an empty list, instead of an exception.
    for (const auto &entry : fs::directory_iterator(folder, error))
        if (is_cached_host_name(entry.path().filename().string()))
            hosts.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets a test compare the list directly.
    std::sort(hosts.begin(), hosts.end());
    return hosts;
}

std::map<std::string, std::string> probe_listing(std::string_view out)
{
    std::map<std::string, std::string> listing;
    for (const auto &line : lines_of(out)) {
        if (line.rfind("dir=", 0) == 0) {
            listing[wire::percent_decode(line.substr(4))] = "dir";
        } else if (line.rfind("file=", 0) == 0) {
            // For "file=a.txt size=5 fnv=H" gap is 10: the name is the 5 characters from offset 5,
            // and the stored value is "size=5 fnv=H". A file line without " size=" is left out.
            size_t gap = line.find(" size=");
            std::string name = gap == std::string::npos ? "" : wire::percent_decode(line.substr(5, gap - 5));
            if (gap != std::string::npos && !is_launcher_file_name(name))
                listing[name] = line.substr(gap + 1);
        }
    }
    return listing;
}

std::map<std::string, std::string> listing_of(const Tree &files)
{
    std::map<std::string, std::string> listing;
    for (const auto &[name, content] : files) {
        std::string windows_name = name;
        std::replace(windows_name.begin(), windows_name.end(), '/', '\\');
        char hash[32];
        // This text has to equal the one the fixture prints, character for character, since tests
        // compare the two maps; the hash is padded with zeros to 16 hex digits.
        snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(content)));
        listing[windows_name] = "size=" + std::to_string(content.size()) + " fnv=" + hash;
        // Folders come only from the file names: "a/b/c.txt" adds "a" and "a\b" as "dir". Files
        // that share a folder just set the same entry again.
        for (size_t cut = windows_name.find('\\'); cut != std::string::npos; cut = windows_name.find('\\', cut + 1))
            listing[windows_name.substr(0, cut)] = "dir";
    }
    return listing;
}

bool is_target_folder_name(std::string_view name, uint32_t pid)
{
    static const std::regex form("onefile_([0-9]+)_[0-9]{6}_[A-Za-z0-9_-]{11}");
    std::cmatch match;
    // match keeps pointers into text, so text has to be a named copy that lives until match[1] has
    // been read.
    std::string text(name);
    // The pid is compared as decimal text, so leading zeros do not match: "onefile_0042_..." is
    // refused for pid 42.
    return std::regex_match(text.c_str(), match, form) && match[1].str() == std::to_string(pid);
}

std::string open_failure_path(std::string_view err)
{
    return quoted_failure_text(FAILURE_OPEN_FOR_WRITING, err, line_end).value_or("");
}

std::vector<fs::path> target_folders(const fs::path &temp)
{
    static const std::regex form("onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}");
    std::vector<fs::path> found;
    std::error_code error;
    // A temp folder that does not exist counts as one without target folders. The iterator below
    // has no error code, so a folder that exists but cannot be read throws.
    if (!fs::is_directory(temp, error))
        return found;
    for (const auto &item : fs::directory_iterator(temp))
        if (item.is_directory() && std::regex_match(item.path().filename().string(), form))
            found.push_back(item.path());
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace support
