// Reading what a run leaves: the lines that the fixture applications print
// (tests/apps: "key=value" lines, values in the wire form of
// tests/driver/wire_text.h) and the launcher's target folders,
// onefile_<pid>_<6 digits>_<11 token characters>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/format.h"
#include "tests/support/files.h"

namespace support {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(std::string_view text); // "\r\n" or "\n"
// The decoded value of the first "key=value" line, if any.
std::optional<std::string> probe_value(std::string_view out, std::string_view key);
// Every value of the "key=value" lines with this key, in order, as printed
// (in the wire form).
std::vector<std::string> probe_raw_values(std::string_view out, std::string_view key);
// The marker that the launcher writes into every run folder beside the
// application's files (launcher/run_claim.h).
inline constexpr std::string_view run_marker_name = ".mervax-run";
// The child host that the launcher writes there after the payload.
inline constexpr std::string_view run_host_name = RUN_HOST_NAME;
// The completion record of a cached run folder (payload/entry_digests.h).
inline constexpr std::string_view cache_record_name = CACHE_RECORD_FILE_NAME;
// Whether a name directly in a run folder is one of the launcher's own
// files: the marker, the child host, a cached folder's completion record,
// or a cached run's own host (".mervax-host.<token>.exe").
bool is_launcher_file_name(std::string_view name);
// The cached run hosts (".mervax-host.<token>.exe") directly in folder,
// sorted: what a cached run's end must leave none of.
std::vector<std::string> cached_hosts_in(const fs::path &folder);

// --list-dir output: relative name ('\' between components) -> "size=N fnv=H";
// folders map to "dir". The launcher's own files (is_launcher_file_name)
// are left out: the listing is the application's files.
std::map<std::string, std::string> probe_listing(std::string_view out);
// What probe_listing gives for a host tree (with the names Windows sees).
std::map<std::string, std::string> listing_of(const Tree &files);

bool is_target_folder_name(std::string_view name, uint32_t pid);
// The path that the launcher's open failure on `err` quotes (that failure's
// line alone), or "" when `err` is anything else.
std::string open_failure_path(std::string_view err);
// The folders in temp whose names look like a target folder (any pid).
std::vector<fs::path> target_folders(const fs::path &temp);

} // namespace support
