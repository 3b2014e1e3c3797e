// Payload blocks crafted for tests, byte for byte, for the rules that the
// packer would never break. Everything is written by the packer's own block
// writer (tools/pack/payload_block.h, layout in payload/format.h); what a
// case damages is damaged on top of what the writer made. Bytes are held in
// std::string, as the tests' files are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/format.h"

namespace support::payload {

// One index record, exactly as given: no flag is added, sizes are not checked.
struct Record {
    uint32_t flags = 0;
    uint64_t size = 0;
    std::u16string name;
    bool name_terminated = true;            // false: the name's NUL is left out
    std::optional<std::u16string> second{}; // written (with its NUL) when set
};
std::string record(const Record &r);

// An entry of a well-formed payload: name in UTF-8 with '\' between
// components, its content, extra flags.
struct Entry {
    std::string name;
    std::string content;
    uint32_t flags = 0;
};
// The index of entries, the last one given the last-entry flag.
std::string index_of(const std::vector<Entry> &entries);
// The entries' contents back to back, as the decoded content stream holds them.
std::string contents_of(const std::vector<Entry> &entries);

// How compress() makes its one zstd frame: zstd's single-threaded mode.
struct Zstd {
    int level = 3;
    int window_log = 0;        // 0: the library's choice
    bool checksum = false;     // content checksum at the frame end
    bool content_size = true;  // frame header carries the size; false also
                               // keeps the window log from being reduced
    std::vector<size_t> flush_at{}; // end a block at these input offsets
};
std::string compress(std::string_view data, const Zstd &how = {});

// The blocks of a single-frame stream, for damaging one on purpose.
struct ZstdBlock {
    size_t offset;  // of the 3-byte block header within the stream
    int type;       // 0 raw, 1 RLE, 2 compressed, 3 reserved
    size_t bytes;   // bytes after the header that the block occupies
    bool last;
};
std::vector<ZstdBlock> zstd_blocks(std::string_view frame);
// Window size in bytes that a frame asks for (its header's).
uint64_t zstd_window_size(std::string_view frame);

// A block with the header's lengths as given and body (what follows the
// header) as given, then the zero fill and the trailer for the body's length.
std::string block(uint64_t index_length, uint64_t stream_length, std::string_view body);
// A consistent block around an index and a stream.
std::string block(std::string_view index, std::string_view stream);
// A well-formed block for entries, contents compressed with how.
std::string block_of(const std::vector<Entry> &entries, const Zstd &how = {});
// The capacity that the launcher tests the header's lengths against: the
// block's size less the header.
inline uint64_t capacity(std::string_view block) { return block.size() - PAYLOAD_HEADER_BYTES; }
// The block with its header's two lengths replaced.
std::string with_lengths(std::string block, uint64_t index_length, uint64_t stream_length);
// The index length that a block's header gives.
uint64_t index_length_of(std::string_view block);

} // namespace support::payload
