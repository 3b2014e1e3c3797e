// Reading a packed launcher's payload block for the benchmark.
#include "launcher_image.h"

#include <algorithm>
#include <cstring>

#include <zstd.h>

namespace {

// Written by app_config right before the block: 15 letters and a NUL.
const char payload_marker[] = "MERVAX-PAYLOAD:";
constexpr size_t marker_bytes = sizeof payload_marker;
constexpr uint32_t last_entry_flag = 4;
constexpr uint32_t second_string_flag = 2;
constexpr uint32_t known_flags = 7;
constexpr size_t name_max_units = 4096; // the NUL among the first 4096 units

uint64_t le(const unsigned char *p, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}

void append_utf8(std::string &out, uint32_t code)
{
    if (code < 0x80) {
        out += (char)code;
    } else if (code < 0x800) {
        out += (char)(0xC0 | code >> 6);
        out += (char)(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += (char)(0xE0 | code >> 12);
        out += (char)(0x80 | (code >> 6 & 0x3F));
        out += (char)(0x80 | (code & 0x3F));
    } else {
        out += (char)(0xF0 | code >> 18);
        out += (char)(0x80 | (code >> 12 & 0x3F));
        out += (char)(0x80 | (code >> 6 & 0x3F));
        out += (char)(0x80 | (code & 0x3F));
    }
}

// Reads a NUL-terminated UTF-16LE text starting at `at`, no further than
// `end`; returns the offset after its NUL.
size_t read_text(const unsigned char *base, size_t at, size_t end, std::string *out)
{
    std::vector<uint16_t> units;
    for (;;) {
        if (units.size() >= name_max_units || at + 2 > end)
            throw image_error("an index name has no terminator inside the index");
        uint16_t unit = (uint16_t)le(base + at, 2);
        at += 2;
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    if (units.empty())
        throw image_error("an index name is empty");
    if (out != nullptr) {
        for (size_t i = 0; i < units.size(); i++) {
            uint32_t code = units[i];
            if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] < 0xE000)
                code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
            append_utf8(*out, code);
        }
    }
    return at;
}

void read_alignments(const std::vector<unsigned char> &bytes, launcher_image *image)
{
    if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z')
        throw image_error("not a Windows image (no MZ header)");
    size_t pe = (size_t)le(&bytes[0x3C], 4);
    // Signature (4), file header (20), then the optional header, whose
    // section and file alignments sit at offsets 32 and 36 in both forms.
    if (pe + 24 + 40 > bytes.size() || memcmp(&bytes[pe], "PE\0\0", 4) != 0)
        throw image_error("not a Windows image (no PE header)");
    image->section_alignment = (uint32_t)le(&bytes[pe + 24 + 32], 4);
    image->file_alignment = (uint32_t)le(&bytes[pe + 24 + 36], 4);
}

} // namespace

launcher_image read_launcher_image(const std::vector<unsigned char> &bytes)
{
    launcher_image image;
    read_alignments(bytes, &image);
    auto marker = std::search(bytes.begin(), bytes.end(), payload_marker, payload_marker + marker_bytes);
    if (marker == bytes.end())
        throw image_error("no payload marker: not a packed launcher");
    image.block_offset = (size_t)(marker - bytes.begin()) + marker_bytes;
    const size_t available = bytes.size() - image.block_offset;
    const unsigned char *block = bytes.data() + image.block_offset;
    if (available < 16)
        throw image_error("the file ends inside the payload header");
    image.index_length = le(block, 8);
    image.stream_length = le(block + 8, 8);
    if (image.index_length > available - 16 || image.stream_length > available - 16 - image.index_length)
        throw image_error("the payload header names more bytes than the file holds");
    uint64_t trailer_at = (16 + image.index_length + image.stream_length + 7) & ~(uint64_t)7;
    if (trailer_at + 8 > available || le(block + trailer_at, 8) != trailer_at)
        throw image_error("the payload trailer does not hold its own offset");
    image.block_size = trailer_at + 8;

    const size_t index_end = 16 + (size_t)image.index_length;
    size_t at = 16;
    bool last = image.index_length == 0;
    while (!last) {
        if (index_end - at < 12)
            throw image_error("the index ends before an entry with the last-entry flag");
        uint32_t flags = (uint32_t)le(block + at, 4);
        if (flags > known_flags)
            throw image_error("an index entry has unknown flags");
        indexed_file file;
        file.size = le(block + at + 4, 8);
        at = read_text(block, at + 12, index_end, &file.name);
        if (flags & second_string_flag)
            at = read_text(block, at, index_end, nullptr);
        image.content_bytes += file.size;
        image.files.push_back(file);
        last = (flags & last_entry_flag) != 0;
    }
    if (at != index_end)
        throw image_error("bytes follow the entry with the last-entry flag");
    return image;
}

std::vector<unsigned char> decode_content(const std::vector<unsigned char> &bytes, const launcher_image &image)
{
    std::vector<unsigned char> content(image.content_bytes);
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (context == nullptr)
        throw image_error("no memory for the decoder");
    ZSTD_inBuffer input = {bytes.data() + image.block_offset + 16 + image.index_length, (size_t)image.stream_length, 0};
    ZSTD_outBuffer output = {content.data(), content.size(), 0};
    // The launcher reads exactly the content's length and never tests for
    // the frame's end: neither does this.
    while (output.pos < output.size) {
        size_t before_in = input.pos, before_out = output.pos;
        size_t result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result)) {
            ZSTD_freeDCtx(context);
            throw image_error(std::string("the content stream does not decode: ") + ZSTD_getErrorName(result));
        }
        if (input.pos == before_in && output.pos == before_out) {
            ZSTD_freeDCtx(context);
            throw image_error("the content stream ends before the index's sizes are met");
        }
    }
    ZSTD_freeDCtx(context);
    return content;
}
