// The payload block whose layout payload/format.h defines: writing one
// (index records, one zstd content stream, zero fill, trailer) and reading
// one back with the launcher's rules. The packer, the benchmark and the
// tests' crafted blocks all go through these functions; what a test breaks on
// purpose it breaks on top of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pack/folder/app_folder.h"
#include "payload/format.h"

struct ZSTD_CCtx_s;

constexpr int default_level = 19;

// The index flag that marks a DLL the packer collected from a --dll-path
// folder, so that list can tell it from the application's own files: the
// one flag value that the launcher accepts and ignores, so the mark changes
// nothing in a run.
constexpr uint32_t collected_entry_flag = PAYLOAD_FLAG_IGNORED;

// A launcher image is limited to under 4 GiB; half of that for the block
// leaves the rest of the image and the loader a wide margin.
constexpr uint64_t max_block_bytes = uint64_t(2) << 30;

// ---------------------------------------------------------------------------
// Writing

// Appends one index record: flags, content size, the name and its NUL, and
// the second string and its NUL when one is given. Writes what it is given:
// whether the flags say so, and whether the names are valid, is the caller's.
void append_record(std::vector<unsigned char> &index, uint32_t flags, uint64_t size, std::u16string_view name,
                   const std::u16string *second = nullptr);

struct index_entry {
    std::u16string name;
    uint64_t size = 0;
    uint32_t flags = 0;
};

// The records of entries in order, the last one with the last-entry flag
// added to its own.
std::vector<unsigned char> make_index(const std::vector<index_entry> &entries);

// The header and the index: the start of a block, to which the content
// stream is appended before finish_block completes it.
std::vector<unsigned char> begin_block(const std::vector<unsigned char> &index);
// Writes the stream length (all that follows the index) into the header, then
// the zero fill and the trailer.
void finish_block(std::vector<unsigned char> &block);
std::vector<unsigned char> assemble_block(const std::vector<unsigned char> &index,
                                          const std::vector<unsigned char> &stream);

// How stream_compressor makes its one zstd frame.
struct stream_settings {
    int level = default_level;
    int window_log = 0;      // 0: the library's choice for the level
    unsigned workers = 0;    // 0: zstd's single-threaded mode
    bool long_matching = false;
    size_t job_bytes = 0;    // with workers: 0 is the library's choice
    int overlap_log = 0;     // with workers: 0 is the library's choice
    bool checksum = false;
    // Written into the frame header, and promised to the compressor.
    std::optional<uint64_t> content_size;
};

// zstd's smallest window log (ZSTD_WINDOWLOG_MIN, of its static-linking
// part), for those who do not include that part.
inline constexpr int min_window_log = 10;

// The largest window the packer chooses by itself, as a log (16 MiB). The
// decoder allocates the window in every run, as commit charge on Windows;
// on a corpus of 218 MB (Wine's DLLs and a MinGW sysroot, level 19) the
// stream grew by 1.3 % from 2^27 to 2^24 while the decoder's allocation
// fell from 128.5 MiB to 16.5 MiB (2^23: 2.6 % more, 2^25: 32.5 MiB).
// --window-log asks for any window up to the launcher's largest (27).
inline constexpr int default_max_window_log = 24;

// The smallest window that holds content_bytes whole, as a log: at least
// zstd's minimum (10), at most default_max_window_log. The decoder
// allocates the window the frame declares, so a small payload costs the
// launcher a small window.
int content_window_log(uint64_t content_bytes);

// The packer's frame for content_bytes of content: the window that holds
// it (or the one window_log asks for, when not 0), long matches, and a
// layout that does not depend on the number of threads (0: one per
// processor the packer may use).
stream_settings packer_stream_settings(int level, unsigned threads, uint64_t content_bytes, int window_log = 0);

// One zstd frame, appended to out as it is made. Throws pack_error when zstd
// refuses a setting or fails.
class stream_compressor {
public:
    stream_compressor(const stream_settings &settings, std::vector<unsigned char> &out);
    ~stream_compressor();
    stream_compressor(const stream_compressor &) = delete;
    stream_compressor &operator=(const stream_compressor &) = delete;

    void add(const unsigned char *data, size_t size);
    void flush();  // ends a zstd block here
    void finish(); // ends the frame

    // Called after every step of the compressor with the input bytes it has
    // compressed so far (not merely taken in: with several threads it takes
    // in far ahead of its work).
    void on_step(std::function<void(uint64_t consumed)> step) { step_ = std::move(step); }

private:
    void drive(const unsigned char *data, size_t size, int mode);

    ZSTD_CCtx_s *context_;
    std::vector<unsigned char> &out_;
    std::vector<unsigned char> buffer_;
    std::function<void(uint64_t)> step_;
};

struct compress_settings {
    int level = default_level;
    unsigned threads = 0; // 0: one per core
    int window_log = 0;   // 0: content_window_log of the content's size
    bool progress = false;
    // The frame's content checksum, which the launcher's decoder checks at
    // the end of the walk; --no-checksum leaves it out.
    bool checksum = true;
};

// Reads every entry's file and returns the finished block. Throws pack_error
// when a file cannot be read, changes size while being read, or when the
// block would pass max_block_bytes.
std::vector<unsigned char> build_block(const std::vector<pack_entry> &entries, const compress_settings &settings);

// ---------------------------------------------------------------------------
// Reading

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
    size_t header_bytes = 0;
};

// What the header of the zstd frame at stream says.
frame_info read_frame_info(const unsigned char *stream, size_t length);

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

// The first count bytes that the content stream of the block at bytes
// decodes to (the first entry's content, for its size), with the launcher's
// window limit; throws pack_error when the stream fails or ends before, or
// count passes max_block_bytes.
std::vector<unsigned char> decode_stream_start(const unsigned char *bytes, const parsed_block &block, uint64_t count);
