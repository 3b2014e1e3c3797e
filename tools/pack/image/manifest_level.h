// The execution level of a Windows manifest: where the level attribute of
// its requestedExecutionLevel element lies, what it says, and the manifest
// with another level put in. The packer reads it from a program it packs
// and writes it into the launcher's manifest. Portable: bytes in, bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The level in the manifest's requestedExecutionLevel element, from the
// lowest to the highest: a process of a higher level can start one of a
// lower level, not the other way round (Windows fails that start with
// ERROR_ELEVATION_REQUIRED).
enum class execution_level { as_invoker, highest_available, require_administrator };
// Its text as the manifest spells it ("requireAdministrator").
const char *execution_level_name(execution_level level);
// The level a manifest's text names, or nothing for a text Windows does not know.
std::optional<execution_level> execution_level_named(const std::string &text);

// The bytes of the level attribute's value, between its quotes.
struct level_attribute {
    size_t begin = 0, end = 0;
};

// The level attribute of the manifest's first requestedExecutionLevel
// element, or nothing when it has no such element or the element has no
// level. The manifest is UTF-8, as linkers and resource compilers embed
// it, so names are found as bytes; the element may carry a namespace
// prefix ("ms_asmv2:"), and what lies inside a comment is not markup.
std::optional<level_attribute> find_level_attribute(const std::vector<uint8_t> &manifest);

// The manifest with the value of that attribute replaced; nothing when it
// has none.
std::optional<std::vector<uint8_t>> with_execution_level(const std::vector<uint8_t> &manifest, execution_level level);
