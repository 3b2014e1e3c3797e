// The payload block as the launcher reads it: 16-byte header (index length,
// stream length), the index of entries (flags, size, UTF-16LE name), one zstd
// content stream, zero fill to a multiple of 8 and an 8-byte trailer that
// holds its own offset. Writing (with compression) and reading it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_folder.h"

constexpr uint32_t entry_flag_second_string = 2;
constexpr uint32_t entry_flag_last = 4;

// The launcher's decoder keeps its default limits, which take frame windows
// of up to 2^27 bytes; the stream never asks for more.
constexpr int stream_window_log = 27;
constexpr int default_level = 19;

// A launcher image is limited to under 4 GiB; half of that for the block
// leaves the rest of the image and the loader a wide margin.
constexpr uint64_t max_block_bytes = uint64_t(2) << 30;

struct compress_settings {
    int level = default_level;
    unsigned threads = 0; // 0: one per core
    bool progress = false;
};

// Reads every entry's file and returns the finished block. Throws pack_error
// when a file cannot be read, changes size while being read, or when the
// block would pass max_block_bytes.
std::vector<unsigned char> build_block(const std::vector<pack_entry> &entries, const compress_settings &settings);

struct block_entry {
    uint32_t flags = 0;
    uint64_t size = 0;
    std::u16string name;
    std::optional<std::u16string> second;
};

struct frame_info {
    bool readable = false;
    std::string problem;
    uint64_t window_size = 0;
    bool checksum = false;
    std::optional<uint64_t> content_size;
};

struct parsed_block {
    uint64_t index_length = 0, stream_length = 0, block_size = 0;
    size_t stream_offset = 0;
    std::vector<block_entry> entries;
    frame_info frame;
};

// Reads a block from bytes (available: how many bytes are there, possibly
// more than the block). Applies the launcher's index rules and also checks
// the zero fill and the trailer; throws pack_error naming the first breach.
parsed_block parse_block(const unsigned char *bytes, size_t available);

uint64_t block_size_for(uint64_t index_length, uint64_t stream_length);
