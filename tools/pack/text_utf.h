// Conversions between the host's UTF-8 names and the UTF-16 texts that the
// launcher reads (payload names, build-time texts, version resource).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// nothing when the bytes are not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(const std::string &text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const std::u16string &text);
// Reads n UTF-16LE units from unaligned bytes.
std::u16string utf16le_units(const unsigned char *bytes, size_t units);
// "0x41,0x42,0" style list for an assembler .short directive, ending in 0.
std::string utf16_unit_list(const std::u16string &text);
