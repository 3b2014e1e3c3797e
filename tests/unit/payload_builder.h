// Payload blocks made for tests, by the rules of payload/format.h: records
// (also broken ones, for the refusals), the header, the zero fill and the
// trailer. Header-only plain C++, shared by the Windows-side unit and stress
// tests and the host fuzzers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "payload/format.h"
#include "tests/support/little_endian.h"

namespace payload_builder {

using bytes = std::vector<unsigned char>;

inline void put_u32(bytes &out, uint32_t value)
{
    little_endian::append(out, value, 4);
}

inline void put_u64(bytes &out, uint64_t value)
{
    little_endian::append(out, value, 8);
}

inline void set_u64(bytes &out, size_t at, uint64_t value)
{
    little_endian::write(out, at, value, 8);
}

// UTF-16LE units, and the NUL unless the text is to run on unterminated.
inline void put_units(bytes &out, const std::u16string &text, bool terminated = true)
{
    for (char16_t unit : text) {
        out.push_back((unsigned char)(unit & 0xFF));
        out.push_back((unsigned char)(unit >> 8));
    }
    if (terminated) {
        out.push_back(0);
        out.push_back(0);
    }
}

// One record; `second` is written only when not null.
inline bytes record(uint32_t flags, uint64_t size, const std::u16string &name, const std::u16string *second = nullptr)
{
    bytes out;
    put_u32(out, flags);
    put_u64(out, size);
    put_units(out, name);
    if (second != nullptr)
        put_units(out, *second);
    return out;
}

inline bytes joined(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A whole block: header, index, stream, zero fill and trailer.
inline bytes block(const bytes &index, const bytes &stream)
{
    bytes out;
    put_u64(out, index.size());
    put_u64(out, stream.size());
    out.insert(out.end(), index.begin(), index.end());
    out.insert(out.end(), stream.begin(), stream.end());
    uint64_t size = block_size_for(index.size(), stream.size());
    out.resize((size_t)trailer_offset_for(size), 0);
    put_u64(out, trailer_offset_for(size));
    return out;
}

// A zstd frame (RFC 8878) of one raw block that holds `content` as it is:
// magic, a single-segment descriptor with a one-byte content size, and the
// last block's three-byte header. Content of at most 255 bytes.
inline bytes raw_zstd_frame(const std::string &content)
{
    bytes out = {0x28, 0xB5, 0x2F, 0xFD, 0x20, (unsigned char)content.size()};
    uint32_t block_header = 1u | ((uint32_t)content.size() << 3); // last block, raw
    for (int i = 0; i < 3; i++)
        out.push_back((unsigned char)(block_header >> (8 * i)));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A zstd frame of raw blocks of at most 128 KiB that hold `content` as it
// is: magic, a single-segment descriptor with a four-byte content size, then
// each block's three-byte header and bytes, the last one flagged.
inline bytes raw_zstd_frame_of_blocks(const std::string &content)
{
    const size_t block_max = 131072;
    bytes out = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};
    put_u32(out, (uint32_t)content.size());
    size_t at = 0;
    do {
        size_t size = content.size() - at < block_max ? content.size() - at : block_max;
        uint32_t block_header = (at + size == content.size() ? 1u : 0u) | ((uint32_t)size << 3); // raw
        for (int i = 0; i < 3; i++)
            out.push_back((unsigned char)(block_header >> (8 * i)));
        out.insert(out.end(), content.begin() + (long)at, content.begin() + (long)(at + size));
        at += size;
    } while (at < content.size());
    return out;
}

} // namespace payload_builder
