// Decoding a block's stream once, with zstd's streaming decoder, and
// digesting each entry's bytes as they come.
#include "tools/pack/block/block_digests.h"

#include <memory>
#include <string>

#include <zstd.h>

#include "tools/pack/block/payload_block.h"
#include "tools/pack/host/pack_error.h"

// The stream holds the entries' contents back to back in index order, while the decoder hands out
// pieces of its own size. The bytes from consumed to produced in the buffer are decoded but not
// yet digested, and they carry over from one entry to the next.
std::vector<uint8_t> block_entry_digests(const unsigned char *block, size_t block_size)
{
    const parsed_block parsed = parse_block(block, block_size);
    std::vector<uint8_t> digests(parsed.entries.size() * ENTRY_DIGEST_BYTES);
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::unique_ptr<XXH64_state_s, int (*)(XXH64_state_s *)> state(ZSTD_XXH64_createState(), ZSTD_XXH64_freeState);
    if (!context || !state)
        throw pack_error("no memory to digest the payload's entries");
    ZSTD_inBuffer input{block + parsed.stream_offset, static_cast<size_t>(parsed.stream_length), 0};
    std::vector<unsigned char> buffer(ZSTD_DStreamOutSize());
    size_t produced = 0, consumed = 0;
    for (size_t i = 0; i < parsed.entries.size(); i++) {
        ZSTD_XXH64_reset(state.get(), ENTRY_DIGEST_SEED);
        // An entry of size 0 skips this loop and still gets its slot: the digest of no bytes under
        // the same seed.
        for (uint64_t remaining = parsed.entries[i].size; remaining != 0;) {
            if (consumed == produced) {
                ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
                const size_t before = input.pos;
                const size_t result = ZSTD_decompressStream(context.get(), &output, &input);
                if (ZSTD_isError(result))
                    throw pack_error(std::string("the payload's stream does not decode: ") + ZSTD_getErrorName(result));
                // A call may take input without giving output, as with the frame header, so only a
                // call that does neither means the stream has run out. Without this test the loop
                // would spin for ever.
                if (output.pos == 0 && input.pos == before)
                    throw pack_error("the payload's stream ends before its entries' contents do");
                produced = output.pos;
                consumed = 0;
                continue;
            }
            // With entries of 5 and 10 bytes and 12 decoded bytes in the buffer, the first entry
            // takes 5, the second 7, and a refill gives its last 3.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, produced - consumed));
            ZSTD_XXH64_update(state.get(), buffer.data() + consumed, take);
            consumed += take;
            remaining -= take;
        }
        store_entry_digest(digests.data(), static_cast<uint32_t>(i), ZSTD_XXH64_digest(state.get()));
    }
    return digests;
}

uint64_t launcher_cache_id(const uint8_t index_checksum[32], const std::vector<uint8_t> &digests, uint32_t options,
                           const std::u16string &product, const std::u16string &version)
{
    // The struct only borrows the pointers, and the two text sizes count UTF-16 units, not bytes.
    const cache_id_input input{index_checksum,
                               digests.data(),
                               digests.size(),
                               options,
                               reinterpret_cast<const uint16_t *>(product.data()),
                               product.size(),
                               reinterpret_cast<const uint16_t *>(version.data()),
                               version.size()};
    return cache_id(&input);
}
