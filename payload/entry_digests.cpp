// The cache's identifier and completion record, and the digest table's
// byte order; the digests themselves are zstd's XXH64.
#include "payload/entry_digests.h"

#include <string.h>

#include "payload/descriptor.h"
#include "payload/index_checksum.h"

static void put_le(unsigned char *out, uint64_t value, int bytes)
{
    // Shifts make the bytes independent of the host's byte order and of out's alignment; bits of
    // value above the given width are dropped. 0x1234 in 2 bytes becomes 34 12.
    for (int i = 0; i < bytes; i++)
        out[i] = (unsigned char)(value >> (8 * i));
}

static uint64_t get_le(const unsigned char *in, int bytes)
{
    uint64_t value = 0;
    // Read from the last byte down, so that in[0] ends up lowest: 34 12 gives 0x12, then 0x1234.
    for (int i = bytes - 1; i >= 0; i--)
        value = (value << 8) | in[i];
    return value;
}

uint64_t entry_digest_at(const unsigned char *digests, uint32_t entry)
{
    // Widened before multiplying: in 32 bits, entry 0x20000000 times 8 would wrap to 0.
    return get_le(digests + (size_t)entry * ENTRY_DIGEST_BYTES, 8);
}

void store_entry_digest(unsigned char *digests, uint32_t entry, uint64_t digest)
{
    put_le(digests + (size_t)entry * ENTRY_DIGEST_BYTES, digest, 8);
}

// The parts are chained, each hashed with the one before as its seed, so
// that no state needs allocating; their lengths go first, so that no two
// inputs run into one another. Texts as their UTF-16LE bytes, a piece at a
// time.
static uint64_t chain_text(uint64_t seed, const uint16_t *units, size_t count)
{
    unsigned char piece[512];
    uint64_t hash = seed;
    while (count != 0) {
        // At most 256 units a round, so 600 units are hashed as 256, 256 and 88. The piece size is
        // thus part of the result: another size would change the identifier of longer texts. An
        // empty text returns the seed unchanged.
        size_t take = count < sizeof piece / 2 ? count : sizeof piece / 2;
        for (size_t i = 0; i < take; i++)
            put_le(piece + 2 * i, units[i], 2);
        hash = ZSTD_XXH64(piece, take * 2, hash);
        units += take;
        count -= take;
    }
    return hash;
}

uint64_t cache_id(const cache_id_input *input)
{
    // The five fields fill all 32 bytes (4 + 4 + 8 + 8 + 8); a gap would hash indeterminate bytes
    // and make the identifier unstable.
    unsigned char fixed[32];
    put_le(fixed, LAUNCHER_DESCRIPTOR_LAYOUT_VERSION, 4);
    put_le(fixed + 4, input->options, 4);
    put_le(fixed + 8, input->digests_bytes, 8);
    put_le(fixed + 16, input->product_units, 8);
    put_le(fixed + 24, input->version_units, 8);
    uint64_t hash = ZSTD_XXH64(fixed, sizeof fixed, ENTRY_DIGEST_SEED);
    hash = ZSTD_XXH64(input->index_checksum, PAYLOAD_INDEX_CHECKSUM_BYTES, hash);
    hash = ZSTD_XXH64(input->digests, input->digests_bytes, hash);
    hash = chain_text(hash, input->product, input->product_units);
    return chain_text(hash, input->version, input->version_units);
}

void cache_id_text(uint64_t id, wchar_t out[CACHE_ID_UNITS + 1])
{
    static const char digits[] = "0123456789abcdef";
    // Highest digit first: the shift runs from 60 down to 0, so leading zeros are kept.
    for (unsigned i = 0; i < CACHE_ID_UNITS; i++)
        out[i] = (wchar_t)digits[(id >> (4 * (CACHE_ID_UNITS - 1 - i))) & 0xF];
    out[CACHE_ID_UNITS] = 0;
}

void encode_cache_record(unsigned char out[CACHE_RECORD_BYTES], uint64_t id, uint64_t entries)
{
    // Bytes 20 to 23 are written by no later line, yet cache_record_matches compares them too.
    memset(out, 0, CACHE_RECORD_BYTES);
    memcpy(out, CACHE_RECORD_MAGIC, sizeof CACHE_RECORD_MAGIC);
    put_le(out + CACHE_RECORD_VERSION_AT, CACHE_RECORD_VERSION, 4);
    put_le(out + CACHE_RECORD_ID_AT, id, 8);
    put_le(out + CACHE_RECORD_ENTRIES_AT, entries, 8);
}

bool cache_record_matches(const unsigned char in[CACHE_RECORD_BYTES], uint64_t id, uint64_t entries)
{
    unsigned char expected[CACHE_RECORD_BYTES];
    encode_cache_record(expected, id, entries);
    return memcmp(in, expected, CACHE_RECORD_BYTES) == 0;
}

bool cache_record_is_complete(const unsigned char in[CACHE_RECORD_BYTES])
{
    unsigned char version[4];
    put_le(version, CACHE_RECORD_VERSION, 4);
    // Looks at the first 20 bytes only, so a record accepted here can still fail
    // cache_record_matches.
    return memcmp(in, CACHE_RECORD_MAGIC, sizeof CACHE_RECORD_MAGIC) == 0 &&
           memcmp(in + CACHE_RECORD_VERSION_AT, version, 4) == 0;
}
