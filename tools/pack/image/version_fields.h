// The version resource's fields as the packer takes them from its options:
// the version numbers (one to four, each 0-65535) and the texts, with the
// defaults for the fields the user leaves out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/pack/image/version_record.h" // version_settings

struct parsed_version {
    std::array<uint16_t, 4> numbers{}; // fields not given are 0
    std::string problem;               // empty when the text is a version
};

// Accepts "1", "1.2", "1.2.3" and "1.2.3.4" with numbers from 0 to 65535
// (leading zeros allowed); anything else gets a problem that reads after
// "--version 'TEXT': ".
parsed_version parse_version(const std::string &text);

// The options as given; an option left out is nullopt.
struct version_options {
    std::optional<std::string> product, version, company, copyright, description, original_filename;
};

// Fills in the defaults and checks every text (UTF-8, no control
// characters, at most version_text_max_units units). Throws pack_error with
// one line naming the option.
version_settings resolve_version_settings(const version_options &given, const std::string &output_path);

constexpr size_t version_text_max_units = 1023;
