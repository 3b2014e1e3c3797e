// Building the payload block (index and one multithreaded zstd frame) and
// reading one back for `list`, the benchmark and the tests.
#include "tools/pack/block/payload_block.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/pack/host/pack_error.h"
#include "tools/pack/image/pe_image.h" // le16, le32, le64
#include "tools/pack/host/processors.h"
#include "tools/pack/host/progress.h"

namespace {

// Fixed job size: with it the frame does not depend on the number of
// workers, so every machine makes the same bytes. 16 MiB jobs keep all
// cores busy on a few hundred megabytes; long matches still reach the whole
// window, and each job starts from the data before it (below).
constexpr size_t job_bytes = size_t(16) << 20;
// Each job starts from the data before it, up to half the window (64 MiB
// for the largest) with overlap log 8: against the full window (9) that
// costs about 0.5 % in size and saves a fifth of the time that the jobs
// spend loading it.
constexpr int job_overlap_log = 8;
// Bounds the memory held for file contents, and sets how often build_block checks the block's size
// and moves the progress line: once for each chunk read.
constexpr size_t read_chunk_bytes = size_t(4) << 20;

// Integers of the block: little-endian, of the width of their field.
void put_le(std::vector<unsigned char> &out, uint64_t value, size_t bytes)
{
    // The low byte goes first: 0x1234 in 2 bytes becomes 34 12. A width above 8 would shift by 64
    // bits or more, which is undefined.
    for (size_t i = 0; i < bytes; i++)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Overwrites eight bytes that must already be in the vector; unlike put_le it never makes it
// longer.
void put_le_at(std::vector<unsigned char> &out, size_t at, uint64_t value)
{
    for (size_t i = 0; i < sizeof value; i++)
        out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_text(std::vector<unsigned char> &out, std::u16string_view text)
{
    for (char16_t unit : text)
        put_le(out, unit, sizeof unit);
    put_le(out, 0, sizeof(char16_t));
}

// zstd returns its errors inside the size_t result, so a caller that needs the number itself, as
// drive does, keeps it and passes it here before using it.
void check_zstd(size_t result, const char *what)
{
    if (ZSTD_isError(result))
        throw pack_error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
}

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

[[noreturn]] void too_big(uint64_t bytes)
{
    throw pack_error("the payload block passes " + std::to_string(bytes) + " bytes, more than the " +
                     std::to_string(max_block_bytes) + " bytes (2 GiB) that a launcher image can carry");
}

} // namespace

// A record is 4 bytes of flags, 8 of size, then the name and its NUL: the name "a.txt" makes 12 +
// 12 = 24 bytes. The caller must put PAYLOAD_FLAG_SECOND_STRING into flags when it passes a second
// text, since read_index looks for one only under that flag.
void append_record(std::vector<unsigned char> &index, uint32_t flags, uint64_t size, std::u16string_view name,
                   const std::u16string *second)
{
    put_le(index, flags, sizeof(uint32_t));
    put_le(index, size, sizeof(uint64_t));
    put_text(index, name);
    if (second)
        put_text(index, *second);
}

// The last-entry flag is set here by position, so callers need not set it. No entries give an
// empty index, which read_index accepts as a block without entries.
std::vector<unsigned char> make_index(const std::vector<index_entry> &entries)
{
    std::vector<unsigned char> index;
    for (size_t i = 0; i < entries.size(); i++) {
        uint32_t last = i + 1 == entries.size() ? uint32_t{PAYLOAD_FLAG_LAST_ENTRY} : 0u;
        append_record(index, entries[i].flags | last, entries[i].size, entries[i].name);
    }
    return index;
}

std::vector<unsigned char> begin_block(const std::vector<unsigned char> &index)
{
    std::vector<unsigned char> block;
    put_le(block, index.size(), sizeof(uint64_t));
    put_le(block, 0, sizeof(uint64_t)); // the stream length, which finish_block writes
    block.insert(block.end(), index.begin(), index.end());
    return block;
}

// Call this once, when the whole stream has been appended: the stream's length is whatever follows
// the header and the index. A second call would count the zero fill and the trailer as stream.
void finish_block(std::vector<unsigned char> &block)
{
    uint64_t index_length = le64(block.data());
    uint64_t stream_length = block.size() - PAYLOAD_HEADER_BYTES - index_length;
    put_le_at(block, sizeof(uint64_t), stream_length);
    uint64_t size = block_size_for(index_length, stream_length);
    // The resize adds the zero fill between the stream's end and the trailer. The trailer then
    // holds its own offset, which read_block_bounds compares with the place where it found it.
    block.resize(trailer_offset_for(size), 0);
    put_le(block, trailer_offset_for(size), PAYLOAD_TRAILER_BYTES);
}

std::vector<unsigned char> assemble_block(const std::vector<unsigned char> &index,
                                          const std::vector<unsigned char> &stream)
{
    std::vector<unsigned char> block = begin_block(index);
    block.insert(block.end(), stream.begin(), stream.end());
    finish_block(block);
    return block;
}

// Both are checked at build time: the packer's lower bound must be zstd's own, and the largest
// window it picks by itself must be one that decode_stream_start accepts.
static_assert(min_window_log == ZSTD_WINDOWLOG_MIN);
static_assert(default_max_window_log <= PAYLOAD_MAX_WINDOW_LOG);

// Finds the smallest window that covers the whole content, within the two bounds. The comparison
// is strict, so exactly 1 MiB gives 20 and one byte more gives 21; an empty payload gets the
// minimum.
int content_window_log(uint64_t content_bytes)
{
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < default_max_window_log && (uint64_t{1} << log) < content_bytes)
        log++;
    return log;
}

// A window_log of 0 means one derived from the content, and 0 threads means one worker for each
// usable processor. The checksum setting is left as it is, for the caller to change before it
// makes the compressor.
stream_settings packer_stream_settings(int level, unsigned threads, uint64_t content_bytes, int window_log)
{
    stream_settings s;
    s.level = level;
    s.window_log = window_log != 0 ? window_log : content_window_log(content_bytes);
    s.long_matching = true;
    // Never 0 workers: single-threaded mode lays out a different frame, and
    // the output must not depend on the machine. More workers than the
    // processors the packer may run on would only wait for each other.
    s.workers = threads ? threads : usable_processor_count();
    s.job_bytes = job_bytes;
    s.overlap_log = job_overlap_log;
    return s;
}

// Keeps a reference to out, which must outlive the compressor and may already hold data, such as
// the header and index from begin_block. The parameters are set here, before the first data,
// because zstd fixes most of them once a frame has begun.
stream_compressor::stream_compressor(const stream_settings &settings, std::vector<unsigned char> &out)
    : context_(ZSTD_createCCtx()), out_(out), buffer_(ZSTD_CStreamOutSize())
{
    if (!context_)
        throw pack_error("zstd: out of memory");
    try {
        check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, settings.level), "level");
        if (settings.window_log != 0)
            check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, settings.window_log), "window");
        if (settings.long_matching)
            check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_enableLongDistanceMatching, 1), "long matching");
        check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0), "checksum");
        check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, settings.content_size ? 1 : 0),
                   "content size");
        if (settings.workers != 0) {
            size_t workers = ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, static_cast<int>(settings.workers));
            if (ZSTD_isError(workers))
                throw pack_error("zstd: this libzstd has no multithreading support");
            if (settings.job_bytes != 0)
                check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, static_cast<int>(settings.job_bytes)),
                           "job size");
            if (settings.overlap_log != 0)
                check_zstd(ZSTD_CCtx_setParameter(context_, ZSTD_c_overlapLog, settings.overlap_log), "job overlap");
        }
        // Once a size is pledged, zstd fails the compression if the data added up to finish comes
        // to another total.
        if (settings.content_size)
            check_zstd(ZSTD_CCtx_setPledgedSrcSize(context_, *settings.content_size), "content size");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the context has
        // to be freed here.
        ZSTD_freeCCtx(context_);
        throw;
    }
}

stream_compressor::~stream_compressor() { ZSTD_freeCCtx(context_); }

// Hands data to zstd and appends what comes out: with ZSTD_e_continue until
// zstd has taken all the input, with ZSTD_e_flush and ZSTD_e_end until it has
// nothing more to give.
void stream_compressor::drive(const unsigned char *data, size_t size, int mode_number)
{
    const ZSTD_EndDirective mode = static_cast<ZSTD_EndDirective>(mode_number);
    ZSTD_inBuffer input = {data, size, 0};
    while (true) {
        ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
        size_t left = ZSTD_compressStream2(context_, &output, &input, mode);
        check_zstd(left, "compression");
        out_.insert(out_.end(), buffer_.data(), buffer_.data() + output.pos);
        if (step_)
            step_(ZSTD_getFrameProgression(context_).consumed);
        // The return value means different things by mode. For flush and end it is what zstd still
        // holds, so 0 is the end; for continue it is only a hint, and the input position decides.
        // With workers, output.pos may be 0 although input was taken, since the jobs finish later.
        bool finished = mode == ZSTD_e_continue ? input.pos == input.size : left == 0;
        if (finished)
            return;
    }
}

void stream_compressor::add(const unsigned char *data, size_t size) { drive(data, size, ZSTD_e_continue); }

void stream_compressor::flush() { drive(nullptr, 0, ZSTD_e_flush); }

// Closes the frame and waits for the workers' remaining output. Until it returns, the output
// vector lacks the end of the stream, so finish_block must come after it.
void stream_compressor::finish() { drive(nullptr, 0, ZSTD_e_end); }

// The index is written first, from the sizes listed in the entries, and the contents follow
// straight from the files. Each file must therefore yield exactly its listed size, or the later
// entries would be cut from the stream at the wrong places.
std::vector<unsigned char> build_block(const std::vector<pack_entry> &entries, const compress_settings &settings)
{
    std::vector<index_entry> listed;
    uint64_t total_bytes = 0;
    for (const pack_entry &e : entries) {
        listed.push_back({e.name, e.size, e.source.empty() ? 0u : collected_entry_flag});
        total_bytes += e.size;
    }
    std::vector<unsigned char> block = begin_block(make_index(listed));
    stream_settings stream = packer_stream_settings(settings.level, settings.threads, total_bytes, settings.window_log);
    stream.checksum = settings.checksum;
    // The compressor appends to the block itself, behind the index, so block.size() covers all
    // that has come out so far. The block may reallocate as it grows, which is why its data
    // pointer is fetched anew after compression.
    stream_compressor compressor(stream, block);
    // Tested after each chunk, so that a payload far too large stops early instead of being
    // compressed to its end.
    auto check_size = [&] {
        if (block.size() > max_block_bytes)
            too_big(block.size());
    };

    std::vector<unsigned char> in(read_chunk_bytes);
    progress_line progress(settings.progress, entries.size(), total_bytes);
    compressor.on_step([&](uint64_t consumed) { progress.compressed(consumed); });
    uint64_t done_bytes = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const pack_entry &e = entries[i];
        std::unique_ptr<FILE, file_closer> file(open_entry(e));
        if (!file)
            throw pack_error("cannot open " + shown_name(e.relative) + ": " + strerror(errno));
        uint64_t read_total = 0;
        while (true) {
            size_t got = fread(in.data(), 1, in.size(), file.get());
            if (got == 0) {
                if (ferror(file.get()))
                    throw pack_error("cannot read " + shown_name(e.relative) + ": " + strerror(errno));
                break;
            }
            read_total += got;
            // A file that has grown stops here before the surplus chunk reaches the compressor:
            // listed at 100 bytes and read as 130, it leaves the loop and fails the comparison
            // below. One that shrank to 80 ends with a read of 0 bytes and fails there too.
            if (read_total > e.size)
                break;
            compressor.add(in.data(), got);
            check_size();
            done_bytes += got;
            progress.update(i, done_bytes);
        }
        if (read_total != e.size)
            throw pack_error(shown_name(e.relative) + " changed size while it was being packed");
        progress.update(i + 1, done_bytes);
    }
    compressor.finish();
    progress.finish();
    check_size();

    // check_size has seen only the header, index and stream. The zero fill and trailer can still
    // carry the block past the limit, so the full size is worked out before finish_block adds
    // them.
    uint64_t index_length = le64(block.data());
    uint64_t size = block_size_for(index_length, block.size() - PAYLOAD_HEADER_BYTES - index_length);
    if (size > max_block_bytes)
        too_big(size);
    finish_block(block);
    return block;
}

// Reports a bad frame in problem instead of throwing, so parse_block can still return the entries
// of a block whose stream is unreadable. Callers must look at readable before they use the other
// fields.
frame_info read_frame_info(const unsigned char *stream, size_t length)
{
    frame_info frame;
    ZSTD_frameHeader header;
    size_t result = ZSTD_getFrameHeader(&header, stream, length);
    if (ZSTD_isError(result)) {
        frame.problem = std::string("not a zstd frame (") + ZSTD_getErrorName(result) + ")";
    } else if (result != 0) {
        // A result that is neither 0 nor an error is the number of bytes zstd would need to read
        // the header.
        frame.problem = "too short for a zstd frame header";
    } else if (header.frameType != ZSTD_frame) {
        frame.problem = "a skippable frame, not a zstd frame";
    } else {
        frame.readable = true;
        frame.window_size = header.windowSize;
        frame.checksum = header.checksumFlag != 0;
        frame.header_bytes = header.headerSize;
        if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
            frame.content_size = header.frameContentSize;
    }
    return frame;
}

namespace {

// The header's lengths, the zero fill and the trailer, by the launcher's
// header test, in its order, so that nothing wraps.
void read_block_bounds(const unsigned char *bytes, size_t available, parsed_block &block)
{
    if (available < PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES)
        throw pack_error("damaged payload block: only " + std::to_string(available) + " bytes, too short for a block");
    block.index_length = le64(bytes);
    block.stream_length = le64(bytes + sizeof(uint64_t));
    uint64_t capacity = available - PAYLOAD_HEADER_BYTES;
    // The lengths are compared one after the other because their sum could wrap. With 84 bytes of
    // capacity, an index length of 80 and a stream length of 2^64 - 70 add up to 10, but the
    // second length is held against the 4 bytes left and refused.
    if (block.index_length > capacity || block.stream_length > capacity - block.index_length)
        throw pack_error("damaged payload block: header gives index length " + std::to_string(block.index_length) +
                         " and stream length " + std::to_string(block.stream_length) + ", more than the " +
                         std::to_string(available) + " bytes there are");
    block.block_size = block_size_for(block.index_length, block.stream_length);
    // The block may be shorter than what is available; bytes after its trailer are not looked at.
    if (block.block_size > available)
        throw pack_error("damaged payload block: no room for its trailer");
    const uint64_t trailer_at = trailer_offset_for(block.block_size);
    for (uint64_t at = PAYLOAD_HEADER_BYTES + block.index_length + block.stream_length; at < trailer_at; at++)
        if (bytes[at] != 0)
            throw pack_error("damaged payload block: zero fill holds other bytes");
    uint64_t trailer = le64(bytes + trailer_at);
    if (trailer != trailer_at)
        throw pack_error("damaged payload block: trailer holds " + std::to_string(trailer) + ", not its offset " +
                         std::to_string(trailer_at));
}

// An index text (a name or a second string) from cursor to its NUL, which
// cursor is left past.
std::u16string read_index_text(const unsigned char *&cursor, const unsigned char *end, const char *what)
{
    std::u16string text;
    for (size_t k = 0;; k++) {
        // The NUL counts towards the limit, so a text has at most one unit fewer. Were the limit
        // 4, "abc" and its NUL would pass, while "abcd" would be refused before a fifth unit is
        // read.
        if (k == PAYLOAD_NAME_MAX_UNITS)
            throw pack_error(std::string("damaged payload index: ") + what + " has no NUL among its first " +
                             std::to_string(PAYLOAD_NAME_MAX_UNITS) + " units");
        if (end - cursor < 2)
            throw pack_error(std::string("damaged payload index: ") + what + " runs past the end of the index");
        char16_t unit = static_cast<char16_t>(le16(cursor));
        cursor += 2;
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    if (text.empty())
        throw pack_error(std::string("damaged payload index: empty ") + what);
    return text;
}

// The index's entries, by the launcher's rules for the index.
std::vector<block_entry> read_index(const unsigned char *index, uint64_t length)
{
    std::vector<block_entry> entries;
    const unsigned char *cursor = index;
    const unsigned char *end = index + length;
    // The length never changes, so this condition only lets an empty index through. Otherwise the
    // loop ends at the last-entry flag or with an error: if the flag is missing, the cursor
    // reaches the end and the next round finds too few bytes for an entry.
    while (length > 0) {
        size_t number = entries.size() + 1;
        if (static_cast<uint64_t>(end - cursor) < PAYLOAD_ENTRY_FIXED_BYTES)
            throw pack_error("damaged payload index: entry " + std::to_string(number) +
                             " is cut short (the index ends without a last-entry flag)");
        block_entry entry;
        entry.flags = le32(cursor);
        entry.size = le64(cursor + sizeof(uint32_t));
        cursor += PAYLOAD_ENTRY_FIXED_BYTES;
        // Compared as a number, which finds reserved bits only while the known flags fill the low
        // bits without a gap. A new flag has to take the next free bit.
        if (entry.flags > PAYLOAD_FLAGS_KNOWN)
            throw pack_error("damaged payload index: entry " + std::to_string(number) + " has reserved flags " +
                             std::to_string(entry.flags));
        entry.name = read_index_text(cursor, end, "an entry name");
        if (entry.flags & PAYLOAD_FLAG_SECOND_STRING)
            entry.second = read_index_text(cursor, end, "a second string");
        entries.push_back(entry);
        if (entry.flags & PAYLOAD_FLAG_LAST_ENTRY) {
            if (cursor != end)
                throw pack_error("damaged payload index: " + std::to_string(end - cursor) +
                                 " bytes follow the entry with the last-entry flag");
            break;
        }
    }
    return entries;
}

} // namespace

// The bounds come first, since reading the index and the frame header relies on lengths already
// checked against available. No content is decoded here, and stream_offset counts from bytes.
parsed_block parse_block(const unsigned char *bytes, size_t available)
{
    parsed_block block;
    read_block_bounds(bytes, available, block);
    block.entries = read_index(bytes + PAYLOAD_HEADER_BYTES, block.index_length);
    block.stream_offset = static_cast<size_t>(PAYLOAD_HEADER_BYTES + block.index_length);
    block.frame = read_frame_info(bytes + block.stream_offset, static_cast<size_t>(block.stream_length));
    return block;
}

// Gives the first count bytes of the decoded contents, which begin with the first entry's. The
// count is checked before it sizes the allocation, and a count of 0 decodes nothing.
std::vector<unsigned char> decode_stream_start(const unsigned char *bytes, const parsed_block &block, uint64_t count)
{
    if (count > max_block_bytes)
        throw pack_error("an entry of " + std::to_string(count) + " bytes, more than the packer reads whole");
    std::vector<unsigned char> out(static_cast<size_t>(count));
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (!context)
        throw pack_error("zstd: cannot make a decompression context");
    // The launcher's decoder refuses a larger window; so does this one.
    size_t result = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, PAYLOAD_MAX_WINDOW_LOG);
    ZSTD_inBuffer input = {bytes + block.stream_offset, static_cast<size_t>(block.stream_length), 0};
    ZSTD_outBuffer output = {out.data(), out.size(), 0};
    // A failure to set the window limit also lands in result: it skips the loop and is thrown
    // below, after the context has been freed.
    while (!ZSTD_isError(result) && output.pos < output.size) {
        const size_t taken = input.pos, given = output.pos;
        result = ZSTD_decompressStream(context, &output, &input);
        if (!ZSTD_isError(result) && taken == input.pos && given == output.pos)
            break; // the stream ends before count bytes
    }
    // The context is a plain pointer, so it is freed before either of the throws that follow. The
    // error name comes from the result code alone and does not need it.
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(result))
        throw pack_error(std::string("the content stream does not decode (zstd: ") + ZSTD_getErrorName(result) + ")");
    if (output.pos < output.size)
        throw pack_error("the content stream ends after " + std::to_string(output.pos) + " of " +
                         std::to_string(count) + " bytes");
    return out;
}
