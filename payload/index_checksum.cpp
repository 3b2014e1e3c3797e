// SHA-256 as FIPS 180-4 defines it, over bytes in memory, and the extent of
// a block that the index checksum covers. Written out here rather than taken
// from the system (bcrypt.dll) so that the launcher loads no further library
// at start and the packer computes the same on any host.
#include "payload/index_checksum.h"

#include "payload/descriptor.h"
#include "payload/format.h"

namespace {

// Hashes a message in 64-byte blocks and builds the launcher descriptor's checksum on top of that.
// sha256_begin, any number of sha256_add calls and one sha256_end share a sha256_state, which
// carries the eight chaining words, the bytes of an unfinished block and the total count.
// launcher_descriptor_checksum runs one such sequence over the descriptor, the texts and digests
// it gives sizes for, and the front of the payload block. The order of those pieces is part of the
// result.
const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// bits must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotate_right(uint32_t value, int bits)
{
    return (value >> bits) | (value << (32 - bits));
}

void compress_block(uint32_t state[8], const unsigned char block[64])
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               (uint32_t)block[4 * i + 3];
    // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14]. Sums
    // wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) + ((e & f) ^ (~e & g)) +
                      round_constants[i] + w[i];
        uint32_t t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Assigned from h down to a, so that each variable takes its neighbour's value from before
        // this round; e needs the old d, and a comes last.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the state it started from, so every block depends on all
    // those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

void sha256_begin(sha256_state *s)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; i++)
        s->state[i] = initial[i];
    s->count = 0;
}

void sha256_add(sha256_state *s, const unsigned char *bytes, uint64_t count)
{
    // Taken before count grows: the total modulo 64 is the number of bytes waiting in s->pending.
    // After 70 bytes 6 wait; adding 60 more fills the block with 58 and leaves 2.
    size_t pending = (size_t)(s->count % 64);
    s->count += count;
    if (pending != 0) {
        while (pending < 64 && count > 0) {
            s->pending[pending++] = *bytes++;
            count--;
        }
        // The input ran out before the block was full; compressing now would mix in stale bytes.
        if (pending < 64)
            return;
        compress_block(s->state, s->pending);
    }
    for (; count >= 64; count -= 64, bytes += 64)
        compress_block(s->state, bytes);
    // Fewer than 64 bytes remain and the pending block is empty or just compressed, so they go in
    // from its start.
    for (size_t i = 0; i < count; i++)
        s->pending[i] = bytes[i];
}

// Compresses the padding into s->state itself, so s needs sha256_begin before it can take another
// message.
void sha256_end(sha256_state *s, unsigned char digest[PAYLOAD_INDEX_CHECKSUM_BYTES])
{
    // The rest, the 0x80 that ends the message, zeros, and the length in
    // bits, big-endian, in one or two last blocks.
    unsigned char last[128] = {};
    size_t rest = (size_t)(s->count % 64);
    for (size_t i = 0; i < rest; i++)
        last[i] = s->pending[i];
    last[rest] = 0x80;
    // The 0x80 and the 8 length bytes need 9 bytes after the rest: 55 bytes still fit one block,
    // 56 take two.
    size_t last_bytes = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = s->count * 8;
    for (int i = 0; i < 8; i++)
        last[last_bytes - 1 - (size_t)i] = (unsigned char)(bits >> (8 * i));
    compress_block(s->state, last);
    if (last_bytes == 128)
        compress_block(s->state, last + 64);
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 4; k++)
            digest[4 * i + k] = (unsigned char)(s->state[i] >> (24 - 8 * k));
}

void sha256(const unsigned char *bytes, uint64_t count, unsigned char digest[PAYLOAD_INDEX_CHECKSUM_BYTES])
{
    sha256_state s;
    sha256_begin(&s);
    sha256_add(&s, bytes, count);
    sha256_end(&s, digest);
}

// The header and the index, cut off at the block's end. For a block of 100 bytes, an index length
// of 50 gives 66 and one of 200 gives 100.
uint64_t payload_index_checksum_extent(const unsigned char *block, uint64_t block_size)
{
    if (block_size < PAYLOAD_HEADER_BYTES)
        return block_size;
    uint64_t index_length = 0;
    for (int i = 7; i >= 0; i--)
        index_length = index_length << 8 | block[i];
    // Comparing with what is left, instead of adding first, keeps a huge index length from
    // wrapping the sum.
    uint64_t rest = block_size - PAYLOAD_HEADER_BYTES;
    return PAYLOAD_HEADER_BYTES + (index_length < rest ? index_length : rest);
}

static uint32_t descriptor_field(const unsigned char *descriptor, size_t offset)
{
    // Read bytewise as little-endian, so the descriptor needs no alignment.
    const unsigned char *at = descriptor + offset;
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

// A text's units and its NUL unit.
static void add_text(sha256_state *s, const unsigned char *text, uint32_t units)
{
    // Widened before the 1 is added, so that the largest unit count does not wrap to 0.
    sha256_add(s, text, 2 * ((uint64_t)units + 1));
}

void launcher_descriptor_checksum(const unsigned char *descriptor, const descriptor_covered_bytes *covered,
                                  unsigned char checksum[PAYLOAD_INDEX_CHECKSUM_BYTES])
{
    const size_t checksum_at = offsetof(launcher_descriptor, index_checksum);
    const unsigned char zeros[PAYLOAD_INDEX_CHECKSUM_BYTES] = {};
    sha256_state s;
    sha256_begin(&s);
    sha256_add(&s, descriptor, checksum_at);
    // The checksum's own field counts as zeros, so the result is the same before and after it is
    // filled in.
    sha256_add(&s, zeros, sizeof zeros);
    sha256_add(&s, descriptor + checksum_at + sizeof zeros, sizeof(launcher_descriptor) - checksum_at - sizeof zeros);
    add_text(&s, covered->target_spec, descriptor_field(descriptor, offsetof(launcher_descriptor, target_spec_units)));
    add_text(&s, covered->product, descriptor_field(descriptor, offsetof(launcher_descriptor, product_units)));
    add_text(&s, covered->version, descriptor_field(descriptor, offsetof(launcher_descriptor, version_units)));
    uint32_t cache_units = descriptor_field(descriptor, offsetof(launcher_descriptor, cache_spec_units));
    // Without a cache spec not even a NUL is hashed, and the pointer is not read; the digests
    // below are treated alike.
    if (cache_units != 0)
        add_text(&s, covered->cache_spec, cache_units);
    uint32_t digest_bytes = descriptor_field(descriptor, offsetof(launcher_descriptor, entry_digests_size));
    if (digest_bytes != 0)
        sha256_add(&s, covered->entry_digests, digest_bytes);
    uint64_t block_size = (uint64_t)descriptor_field(descriptor, offsetof(launcher_descriptor, block_size)) |
                          (uint64_t)descriptor_field(descriptor, offsetof(launcher_descriptor, block_size) + 4) << 32;
    // The content stream after the index stays outside this checksum, though its length in the
    // header is covered.
    sha256_add(&s, covered->block, payload_index_checksum_extent(covered->block, block_size));
    sha256_end(&s, checksum);
}
