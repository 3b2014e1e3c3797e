// Finding the launcher descriptor in an image's read-only data: the
// writer needs the prebuilt image's one descriptor, the reader of a
// finished launcher its first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/image/pe_layout.h"

extern const uint8_t launcher_descriptor_magic[16];

struct descriptor_place {
    size_t section = 0; // index in the section table
    size_t offset = 0;  // in the file
    uint32_t rva = 0;
};

// The places of the descriptor magic in the image's read-only data, in
// section order; only the first when first_only.
std::vector<descriptor_place> find_descriptors(const uint8_t *bytes, const pe_layout &layout, bool first_only);
