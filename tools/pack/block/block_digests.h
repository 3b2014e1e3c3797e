// The digest table of a payload block (payload/entry_digests.h): every
// entry's content decoded from the block's stream and digested, in index
// order. Computed from the finished block, so that build and embed write
// the same table for the same block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload/entry_digests.h"

// Throws pack_error when the block cannot be read or its stream holds less
// than its entries' sizes.
std::vector<uint8_t> block_entry_digests(const unsigned char *block, size_t block_size);

// The cache identifier of a launcher with this block's index checksum, its
// digest table, options and texts, as the launcher computes it.
uint64_t launcher_cache_id(const uint8_t index_checksum[32], const std::vector<uint8_t> &digests, uint32_t options,
                           const std::u16string &product, const std::u16string &version);
