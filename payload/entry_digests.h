// What proves a cached run folder, in one definition for the packer that
// writes it and the launcher that checks it: the digest of each payload
// entry's content, the table of them that the launcher descriptor points at,
// the cache's identifier derived from the block and the descriptor, and the
// completion record that a finished cached folder holds. Plain C++ over
// zstd's own XXH64 (which the launcher's static decoder already carries); no
// platform calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/format.h"

// XXH64 as zstd exports it (lib/common/xxhash.h, namespaced ZSTD_): a 64-bit
// hash that digests several GB/s on one core. It guards against damage and
// edits, not against someone who can rewrite the launcher; that is the
// folder's rights' work. The streaming state is the library's, allocated by
// it, so its layout is never restated here.
extern "C" {
struct XXH64_state_s;
unsigned long long ZSTD_XXH64(const void *input, size_t length, unsigned long long seed);
struct XXH64_state_s *ZSTD_XXH64_createState(void);
int ZSTD_XXH64_freeState(struct XXH64_state_s *state);
int ZSTD_XXH64_reset(struct XXH64_state_s *state, unsigned long long seed);
int ZSTD_XXH64_update(struct XXH64_state_s *state, const void *input, size_t length);
unsigned long long ZSTD_XXH64_digest(const struct XXH64_state_s *state);
}

// One digest per entry, in index order: XXH64 with seed 0 of the entry's
// content, 8 bytes little-endian. The table's size is 8 times the number of
// entries, or the launcher refuses it.
#define ENTRY_DIGEST_BYTES 8u
#define ENTRY_DIGEST_SEED 0ull

// The cache's folder below its spec when the packer is given none: the
// user's local application data, a folder of this launcher's, the product.
#define DEFAULT_CACHE_SPEC_WIDE L"{CACHE_DIR}\\Mervax\\{PRODUCT}"
inline constexpr char DEFAULT_CACHE_SPEC[] = "{CACHE_DIR}\\Mervax\\{PRODUCT}";

// The identifier names the cached folder below the spec's folder, as
// CACHE_ID_UNITS lower-case hex digits of a 64-bit value.
#define CACHE_ID_UNITS 16u

// What the identifier is made of: the block's header and index (through the
// descriptor's SHA-256 of them), every entry's content (through the digest
// table), the descriptor's options and its product and version texts, and
// the descriptor's layout, so that another build, another version of the
// same content or a launcher of another layout never shares a folder.
// Texts as UTF-16LE units without their NUL.
struct cache_id_input {
    const unsigned char *index_checksum; // 32 bytes
    const unsigned char *digests;
    size_t digests_bytes;
    uint32_t options;
    const uint16_t *product;
    size_t product_units;
    const uint16_t *version;
    size_t version_units;
};

uint64_t cache_id(const cache_id_input *input);

// The identifier's text: CACHE_ID_UNITS hex digits and a NUL into out.
void cache_id_text(uint64_t id, wchar_t out[CACHE_ID_UNITS + 1]);

// The digest of entry `entry` in a table of `bytes` bytes; the caller has
// checked that the entry lies inside it.
uint64_t entry_digest_at(const unsigned char *digests, uint32_t entry);
void store_entry_digest(unsigned char *digests, uint32_t entry, uint64_t digest);

// The completion record, directly in a cached folder, written last once
// every entry is in place: its magic, its version, the identifier it was
// made for and the number of entries. Integers little-endian.
#define CACHE_RECORD_NAME L"" CACHE_RECORD_FILE_NAME
#define CACHE_RECORD_VERSION 1u
inline constexpr unsigned char CACHE_RECORD_MAGIC[16] = {'M', 'E', 'R', 'V', 'A', 'X', '-', 'C',
                                                         'A', 'C', 'H', 'E', '-', 'O', 'K', 0};
inline constexpr size_t CACHE_RECORD_VERSION_AT = sizeof CACHE_RECORD_MAGIC; // u32
inline constexpr size_t CACHE_RECORD_ID_AT = CACHE_RECORD_VERSION_AT + 8;    // u64, after a zero u32
inline constexpr size_t CACHE_RECORD_ENTRIES_AT = CACHE_RECORD_ID_AT + 8;    // u64
inline constexpr size_t CACHE_RECORD_BYTES = CACHE_RECORD_ENTRIES_AT + 8;
static_assert(CACHE_RECORD_BYTES == 40, "version 1 of the completion record is 40 bytes");

void encode_cache_record(unsigned char out[CACHE_RECORD_BYTES], uint64_t id, uint64_t entries);
// Whether the bytes are a completion record of this version for id and
// entries.
bool cache_record_matches(const unsigned char in[CACHE_RECORD_BYTES], uint64_t id, uint64_t entries);
// Whether the bytes are a completion record of this version, for any build.
bool cache_record_is_complete(const unsigned char in[CACHE_RECORD_BYTES]);
