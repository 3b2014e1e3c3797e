// Crafted payload blocks on top of the packer's block writer.
#include "tests/support/blocks.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/little_endian.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/host/text_utf.h"

namespace support::payload {

namespace {

using bytes = std::vector<unsigned char>;

bytes to_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }
std::string to_text(const bytes &b) { return std::string(b.begin(), b.end()); }

} // namespace

std::string record(const Record &r)
{
    bytes out;
    append_record(out, r.flags, r.size, r.name, r.second ? &*r.second : nullptr);
    if (!r.name_terminated) {
        auto nul = out.begin() + static_cast<std::ptrdiff_t>(PAYLOAD_ENTRY_FIXED_BYTES + 2 * r.name.size());
        out.erase(nul, nul + sizeof(char16_t));
    }
    return to_text(out);
}

std::string index_of(const std::vector<Entry> &entries)
{
    std::vector<index_entry> listed;
    for (const Entry &e : entries)
        listed.push_back({wtf8_to_utf16(e.name), e.content.size(), e.flags});
    return to_text(make_index(listed));
}

std::string contents_of(const std::vector<Entry> &entries)
{
    std::string all;
    for (const auto &e : entries)
        all += e.content;
    return all;
}

std::string compress(std::string_view data, const Zstd &how)
{
    stream_settings settings;
    settings.level = how.level;
    settings.window_log = how.window_log;
    settings.checksum = how.checksum;
    if (how.content_size)
        settings.content_size = data.size();
    bytes out;
    stream_compressor compressor(settings, out);
    const unsigned char *input = reinterpret_cast<const unsigned char *>(data.data());
    // The input goes in pieces, never in one ending call, so that the library
    // keeps the window log it was given.
    std::vector<size_t> cuts = how.flush_at;
    std::sort(cuts.begin(), cuts.end());
    size_t at = 0;
    for (size_t cut : cuts) {
        cut = std::min(cut, data.size());
        compressor.add(input + at, cut - at);
        compressor.flush();
        at = cut;
    }
    compressor.add(input + at, data.size() - at);
    compressor.finish();
    return to_text(out);
}

std::vector<ZstdBlock> zstd_blocks(std::string_view frame)
{
    frame_info info = read_frame_info(reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
    if (!info.readable)
        throw std::runtime_error("zstd_blocks: " + info.problem);
    std::vector<ZstdBlock> blocks;
    size_t at = info.header_bytes;
    while (at + 3 <= frame.size()) {
        // RFC 8878, 3.1.1.2: Last_Block (1 bit), Block_Type (2), Block_Size (21).
        uint32_t bits = static_cast<uint32_t>(little_endian::read(frame, at, 3));
        ZstdBlock b{at, static_cast<int>((bits >> 1) & 3), 0, (bits & 1) != 0};
        b.bytes = b.type == 1 ? 1 : bits >> 3;
        blocks.push_back(b);
        at += 3 + b.bytes;
        if (b.last)
            break;
    }
    return blocks;
}

uint64_t zstd_window_size(std::string_view frame)
{
    frame_info info = read_frame_info(reinterpret_cast<const unsigned char *>(frame.data()), frame.size());
    if (!info.readable)
        throw std::runtime_error("zstd_window_size: " + info.problem);
    return info.window_size;
}

std::string with_lengths(std::string block, uint64_t index_length, uint64_t stream_length)
{
    // The header: the index length, then the stream length, each a u64.
    for (size_t i = 0; i < sizeof(uint64_t); i++) {
        block[i] = static_cast<char>((index_length >> (8 * i)) & 0xFF);
        block[sizeof(uint64_t) + i] = static_cast<char>((stream_length >> (8 * i)) & 0xFF);
    }
    return block;
}

uint64_t index_length_of(std::string_view block)
{
    return le64(reinterpret_cast<const unsigned char *>(block.data()));
}

std::string block(uint64_t index_length, uint64_t stream_length, std::string_view body)
{
    // The writer's block around the body as one stream, then the lengths.
    return with_lengths(block({}, body), index_length, stream_length);
}

std::string block(std::string_view index, std::string_view stream)
{
    return to_text(assemble_block(to_bytes(index), to_bytes(stream)));
}

std::string block_of(const std::vector<Entry> &entries, const Zstd &how)
{
    return block(index_of(entries), compress(contents_of(entries), how));
}

} // namespace support::payload
