// Building the payload block (index and one multithreaded zstd frame) and
// reading one back for `list`.
#include "payload_block.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "pack_error.h"
#include "pe_image.h"
#include "progress.h"
#include "text_utf.h"

namespace {

// Fixed job size: with it the frame does not depend on the number of
// workers, so every machine makes the same bytes. 16 MiB jobs keep all
// cores busy on a few hundred megabytes; long matches still reach the whole
// window, and each job starts from the data before it (below).
constexpr size_t job_bytes = size_t(16) << 20;
// Each job starts from the data before it, up to half the window (64 MiB)
// with overlap log 8: against the full window (9) that costs about 0.5 % in
// size and saves a fifth of the time that the jobs spend loading it.
constexpr int job_overlap_log = 8;
// Files are read in pieces of this size, so a large entry is not held uncompressed in memory as a
// whole.
constexpr size_t read_chunk_bytes = size_t(4) << 20;

// Appends the lowest bytes first, whatever the host's byte order: 0x1234 with bytes = 2 gives 34
// 12. Higher bytes of value are dropped.
void put_le(std::vector<unsigned char> &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back((unsigned char)(value >> (8 * i)));
}

// One record per entry: 4 bytes of flags, 8 of size, the name units and a 2-byte NUL, so a
// one-unit name takes 16 bytes. The last-entry flag is what stops parse_block. No entries give an
// empty index, which parse_block accepts.
std::vector<unsigned char> make_index(const std::vector<pack_entry> &entries)
{
    std::vector<unsigned char> index;
    for (size_t i = 0; i < entries.size(); i++) {
        put_le(index, i + 1 == entries.size() ? entry_flag_last : 0, 4);
        put_le(index, entries[i].size, 8);
        for (char16_t unit : entries[i].name)
            put_le(index, unit, 2);
        put_le(index, 0, 2);
    }
    return index;
}

// zstd returns sizes and error codes in the same size_t, so each result has to pass through
// ZSTD_isError before it is used as a number.
void check_zstd(size_t result, const char *what)
{
    if (ZSTD_isError(result))
        throw pack_error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
}

struct cctx_deleter {
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

[[noreturn]] void too_big(uint64_t bytes)
{
    throw pack_error("the payload block passes " + std::to_string(bytes) + " bytes, more than the " +
                     std::to_string(max_block_bytes) + " bytes (2 GiB) that a launcher image can carry");
}

} // namespace

// Rounds the end of the data up to a multiple of 8 and adds the 8-byte trailer. Index 30 and
// stream 101 end at 147, are filled to 152 and give 160.
uint64_t block_size_for(uint64_t index_length, uint64_t stream_length)
{
    uint64_t data_end = 16 + index_length + stream_length;
    return ((data_end + 7) & ~uint64_t(7)) + 8;
}

// Writes the header and index first, then compresses the files in entry order into one frame
// appended to the same vector. The stream has no marks between files, so order and sizes in the
// index are the only way to split it again.
std::vector<unsigned char> build_block(const std::vector<pack_entry> &entries, const compress_settings &settings)
{
    std::vector<unsigned char> index = make_index(entries);
    uint64_t total_bytes = 0;
    for (const pack_entry &e : entries)
        total_bytes += e.size;

    std::unique_ptr<ZSTD_CCtx, cctx_deleter> cctx(ZSTD_createCCtx());
    if (!cctx)
        throw pack_error("zstd: out of memory");
    // hardware_concurrency may return 0 when the count is unknown; max keeps at least one worker.
    unsigned threads = settings.threads ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, settings.level), "level");
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, stream_window_log), "window");
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1), "long matching");
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0), "checksum");
    // The frame header then carries no content size, and parse_block leaves content_size empty for
    // such a frame. The sizes stand in the index.
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0), "content size");
    // Never 0 workers: single-threaded mode lays out a different frame, and
    // the output must not depend on the machine.
    size_t workers = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, (int)threads);
    // A libzstd built without threads rejects any nonzero worker count. On success the call may
    // return a nonzero value, so only the error test counts.
    if (ZSTD_isError(workers))
        throw pack_error("zstd: this libzstd has no multithreading support");
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize, (int)job_bytes), "job size");
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_overlapLog, job_overlap_log), "job overlap");

    std::vector<unsigned char> block;
    put_le(block, index.size(), 8);
    put_le(block, 0, 8); // stream length, filled in below
    block.insert(block.end(), index.begin(), index.end());
    const size_t stream_start = block.size();

    std::vector<unsigned char> in(read_chunk_bytes);
    std::vector<unsigned char> out(ZSTD_CStreamOutSize());
    progress_line progress(settings.progress, entries.size(), total_bytes);
    uint64_t done_bytes = 0;

    // Feeds one input piece to zstd and appends whatever comes out to block, reusing the out
    // buffer on each turn.
    auto drain = [&](ZSTD_inBuffer &input, ZSTD_EndDirective mode) {
        while (true) {
            ZSTD_outBuffer output = {out.data(), out.size(), 0};
            size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
            check_zstd(left, "compression");
            block.insert(block.end(), out.data(), out.data() + output.pos);
            // Room for what is still to come: at most 7 bytes of fill and 8 of trailer. Testing
            // here stops an oversized run early instead of after the last file.
            if (block.size() + 16 > max_block_bytes)
                too_big(block.size() + 16);
            // While continuing, the return value is only a hint, so the turn ends once the input
            // is consumed; zstd may still hold data back. At the end, 0 means that the frame is
            // complete and flushed.
            bool finished = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
            if (finished)
                return;
        }
    };

    for (size_t i = 0; i < entries.size(); i++) {
        const pack_entry &e = entries[i];
        // The FILE takes over the descriptor from open_entry, and fclose releases both, also when
        // an exception leaves the loop.
        std::unique_ptr<FILE, file_closer> file(fdopen(open_entry(e), "rb"));
        if (!file)
            throw pack_error("cannot open " + shown_name(e.relative) + ": " + strerror(errno));
        uint64_t read_total = 0;
        while (true) {
            size_t got = fread(in.data(), 1, in.size(), file.get());
            if (got == 0) {
                // fread returns 0 at the end of the file as well as on an error; only ferror tells
                // them apart.
                if (ferror(file.get()))
                    throw pack_error("cannot read " + shown_name(e.relative) + ": " + strerror(errno));
                break;
            }
            read_total += got;
            // A file that has grown is left before its surplus piece is compressed; the size test
            // after the loop then throws.
            if (read_total > e.size)
                break;
            ZSTD_inBuffer input = {in.data(), got, 0};
            drain(input, ZSTD_e_continue);
            done_bytes += got;
            progress.update(i, done_bytes);
        }
        // The index already holds e.size. A file of another length would shift the start of every
        // later file in the stream.
        if (read_total != e.size)
            throw pack_error(shown_name(e.relative) + " changed size while it was being packed");
        progress.update(i + 1, done_bytes);
    }
    // Ends the frame with no further input. This also yields a valid empty frame when there are no
    // entries.
    ZSTD_inBuffer none = {nullptr, 0, 0};
    drain(none, ZSTD_e_end);
    progress.finish();

    uint64_t stream_length = block.size() - stream_start;
    // The stream length is known only now, so it goes over the zeros kept at bytes 8 to 15.
    for (int i = 0; i < 8; i++)
        block[8 + i] = (unsigned char)(stream_length >> (8 * i));
    uint64_t size = block_size_for(index.size(), stream_length);
    if (size > max_block_bytes)
        too_big(size);
    // The resize adds the zero fill and leaves the block ending where the trailer starts. With
    // data ending at 147 it grows to 152, and the trailer then holds 152.
    block.resize(size - 8, 0);
    put_le(block, size - 8, 8);
    return block;
}

// Checks the lengths before any pointer is built from them, then the fill and trailer, then the
// index. Breaches there throw, but an unreadable frame header is only noted in frame.problem, so
// the entries can still be listed.
parsed_block parse_block(const unsigned char *bytes, size_t available)
{
    parsed_block block;
    // 24 bytes is the smallest block: the 16-byte header and the trailer, with empty index and
    // stream.
    if (available < 24)
        throw pack_error("damaged payload block: only " + std::to_string(available) + " bytes, too short for a block");
    block.index_length = le64(bytes);
    block.stream_length = le64(bytes + 8);
    uint64_t capacity = available - 16;
    // Compares by subtraction, because the sum of two 64-bit lengths from the header could wrap
    // round and pass. After this test block_size_for cannot overflow.
    if (block.index_length > capacity || block.stream_length > capacity - block.index_length)
        throw pack_error("damaged payload block: header gives index length " + std::to_string(block.index_length) +
                         " and stream length " + std::to_string(block.stream_length) + ", more than the " +
                         std::to_string(available) + " bytes there are");
    block.block_size = block_size_for(block.index_length, block.stream_length);
    // The test above leaves out fill and trailer. With 40 bytes available, index 20 and stream 4
    // end exactly at 40 and pass it, but the block needs 48.
    if (block.block_size > available)
        throw pack_error("damaged payload block: no room for its trailer");
    uint64_t fill_start = 16 + block.index_length + block.stream_length;
    for (uint64_t at = fill_start; at < block.block_size - 8; at++)
        if (bytes[at] != 0)
            throw pack_error("damaged payload block: zero fill holds other bytes");
    uint64_t trailer = le64(bytes + block.block_size - 8);
    if (trailer != block.block_size - 8)
        throw pack_error("damaged payload block: trailer holds " + std::to_string(trailer) + ", not its offset " +
                         std::to_string(block.block_size - 8));

    // The launcher's rules for the index.
    const unsigned char *cursor = bytes + 16;
    const unsigned char *end = cursor + block.index_length;
    // Reads one NUL-terminated text and moves the shared cursor past its NUL. The NUL must be
    // among the first 4096 units, so the longest text has 4095.
    auto read_text = [&](const char *what) {
        std::u16string text;
        for (size_t k = 0;; k++) {
            if (k == 4096)
                throw pack_error(std::string("damaged payload index: ") + what + " has no NUL among its first 4096 units");
            if (end - cursor < 2)
                throw pack_error(std::string("damaged payload index: ") + what + " runs past the end of the index");
            char16_t unit = (char16_t)le16(cursor);
            cursor += 2;
            if (unit == 0)
                break;
            text.push_back(unit);
        }
        if (text.empty())
            throw pack_error(std::string("damaged payload index: empty ") + what);
        return text;
    };
    while (block.index_length > 0) {
        size_t number = block.entries.size() + 1;
        // The fixed part of a record is 12 bytes: flags and size. An index that runs out before an
        // entry with the last-entry flag ends up here too.
        if (end - cursor < 12)
            throw pack_error("damaged payload index: entry " + std::to_string(number) +
                             " is cut short (the index ends without a last-entry flag)");
        block_entry entry;
        entry.flags = le32(cursor);
        entry.size = le64(cursor + 4);
        cursor += 12;
        // Only the three lowest bits may be set. Bit 0 is accepted and kept in entry.flags, but
        // does not change how the record is read.
        if (entry.flags > 7)
            throw pack_error("damaged payload index: entry " + std::to_string(number) + " has reserved flags " +
                             std::to_string(entry.flags));
        entry.name = read_text("an entry name");
        if (entry.flags & entry_flag_second_string)
            entry.second = read_text("a second string");
        block.entries.push_back(entry);
        if (entry.flags & entry_flag_last) {
            // The last-entry flag and index_length must agree on where the index ends.
            if (cursor != end)
                throw pack_error("damaged payload index: " + std::to_string(end - cursor) +
                                 " bytes follow the entry with the last-entry flag");
            break;
        }
    }
    block.stream_offset = 16 + block.index_length;

    ZSTD_frameHeader header;
    // Returns 0 when the header was read, an error code, or the number of bytes needed when the
    // stream is too short to hold a header.
    size_t result = ZSTD_getFrameHeader(&header, bytes + block.stream_offset, block.stream_length);
    if (ZSTD_isError(result)) {
        block.frame.problem = std::string("not a zstd frame (") + ZSTD_getErrorName(result) + ")";
    } else if (result != 0) {
        block.frame.problem = "too short for a zstd frame header";
    } else if (header.frameType != ZSTD_frame) {
        block.frame.problem = "a skippable frame, not a zstd frame";
    } else {
        block.frame.readable = true;
        block.frame.window_size = header.windowSize;
        block.frame.checksum = header.checksumFlag != 0;
        if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
            block.frame.content_size = header.frameContentSize;
    }
    return block;
}
