// The checksum of a payload block's header and index that the launcher
// descriptor carries, so that a damaged index is refused before anything is
// written: SHA-256 (FIPS 180-4) of the block's first 16 + index-length bytes.
// Plain C++ without platform calls: the launcher checks it, the packer
// writes it, with this one definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PAYLOAD_INDEX_CHECKSUM_BYTES 32

// SHA-256 of `count` bytes.
void sha256(const unsigned char *bytes, uint64_t count, unsigned char digest[PAYLOAD_INDEX_CHECKSUM_BYTES]);

// The bytes the checksum covers in a block of block_size bytes: the header
// and the index as the header states its length, but never past the block
// (a header the launcher refuses anyway).
uint64_t payload_index_checksum_extent(const unsigned char *block, uint64_t block_size);

// SHA-256 of those bytes.
void payload_index_checksum(const unsigned char *block, uint64_t block_size,
                            unsigned char checksum[PAYLOAD_INDEX_CHECKSUM_BYTES]);
