// The checksum that the launcher descriptor carries, so that a damaged
// descriptor, text or index is refused before anything is written: SHA-256
// (FIPS 180-4) of the descriptor with its checksum field as zero, the texts
// it names and the payload block's first 16 + index-length bytes. Plain C++
// without platform calls: the launcher checks it, the packer writes it, with
// this one definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PAYLOAD_INDEX_CHECKSUM_BYTES 32

// SHA-256 of `count` bytes.
void sha256(const unsigned char *bytes, uint64_t count, unsigned char digest[PAYLOAD_INDEX_CHECKSUM_BYTES]);

// SHA-256 of a message given in pieces: begin, add each piece, end.
struct sha256_state {
    uint32_t state[8];
    unsigned char pending[64]; // the bytes of a block not yet complete
    uint64_t count;            // every byte added so far
};
void sha256_begin(sha256_state *s);
void sha256_add(sha256_state *s, const unsigned char *bytes, uint64_t count);
void sha256_end(sha256_state *s, unsigned char digest[PAYLOAD_INDEX_CHECKSUM_BYTES]);

// The bytes the checksum covers in a block of block_size bytes: the header
// and the index as the header states its length, but never past the block
// (a header the launcher refuses anyway).
uint64_t payload_index_checksum_extent(const unsigned char *block, uint64_t block_size);

// What the descriptor's checksum covers besides the descriptor itself, where
// the caller found it: each text with its NUL unit, (units + 1) UTF-16LE
// units as the descriptor states them; the cache spec and the entry digest
// table only when their size in the descriptor is not zero (NULL is then
// fine); and the payload block of the descriptor's block_size bytes.
struct descriptor_covered_bytes {
    const unsigned char *target_spec, *product, *version, *cache_spec, *entry_digests, *block;
};

// The checksum of a launcher descriptor (its sizeof(launcher_descriptor)
// bytes as they lie in the image; its index_checksum field counts as zero) and of what it names, in this order: the descriptor, the target
// spec, the product, the version, the cache spec, the entry digests, the
// block's header and index (payload_index_checksum_extent).
void launcher_descriptor_checksum(const unsigned char *descriptor, const descriptor_covered_bytes *covered,
                                  unsigned char checksum[PAYLOAD_INDEX_CHECKSUM_BYTES]);
