// What the launcher's own zstd build does with a frame's content checksum,
// driven as the payload walk drives it (one input record over the whole
// stream, a 128 KiB output buffer taken in 32 KiB pieces) and then on to the
// frame's end: where a damaged checksum is seen, how many calls the end
// takes after the last content byte, and what data after the frame looks
// like. Frames are built here of raw blocks, so every byte's place is known.
#include <stdio.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "payload/extraction.h"
#include "tests/runs/runs_support.h"

struct drive_result {
    ZSTD_ErrorCode error = ZSTD_error_no_error;
    bool error_at_end = false; // met while driving on after the content
    int end_calls = 0;         // calls after the last content byte until 0
    size_t extra_output = 0;   // bytes the decoder gave beyond the content
    size_t input_left = 0;     // stream bytes after the frame's end
    std::string content;
};

// The walk's way for `expected` content bytes, then on to the frame's end.
static drive_result drive(const std::string &stream, size_t expected)
{
    drive_result r;
    static unsigned char buffer[DECODE_BUFFER_BYTES];
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_inBuffer input = {stream.data(), stream.size(), 0};
    size_t produced = 0, consumed = 0, last = 1;
    while (r.content.size() < expected) {
        if (consumed < produced) {
            size_t take = produced - consumed;
            take = take < WRITE_PIECE_BYTES ? take : WRITE_PIECE_BYTES;
            take = take < expected - r.content.size() ? take : expected - r.content.size();
            r.content.append((const char *)buffer + consumed, take);
            consumed += take;
            continue;
        }
        ZSTD_outBuffer output = {buffer, sizeof buffer, 0};
        last = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(last)) {
            r.error = ZSTD_getErrorCode(last);
            ZSTD_freeDCtx(context);
            return r;
        }
        if (output.pos == 0 && input.pos == input.size)
            break; // the stream is shorter than the content
        produced = output.pos;
        consumed = 0;
    }
    r.extra_output = produced - consumed;
    while (last != 0) {
        ZSTD_outBuffer output = {buffer, sizeof buffer, 0};
        size_t before = input.pos;
        last = ZSTD_decompressStream(context, &output, &input);
        r.end_calls++;
        if (ZSTD_isError(last)) {
            r.error = ZSTD_getErrorCode(last);
            r.error_at_end = true;
            break;
        }
        r.extra_output += output.pos;
        if (output.pos == 0 && input.pos == before)
            break; // no progress: the frame is cut short
    }
    r.input_left = input.size - input.pos;
    ZSTD_freeDCtx(context);
    return r;
}

TEST(FrameChecksum, DecoderChecksTheFrameItIsDrivenThrough)
{
    const std::string big = pattern_bytes(300000);
    const std::string small = pattern_bytes(1000);
    const std::string full = pattern_bytes(DECODE_BUFFER_BYTES);
    // Offsets in a frame: 4 magic, 1 descriptor, 4 content size, 3 per block header.
    auto flipped = [](std::string f, size_t at) {
        f[at] ^= 1;
        return f;
    };
    struct frame_case {
        const char *what;
        std::string stream;
        const std::string *content; // what was packed
        ZSTD_ErrorCode error;
        bool error_at_end;
        int end_calls;
        size_t input_left;
        bool content_intact;
    };
    const std::string empty;
    const frame_case cases[] = {
        {"300000 bytes with a checksum", zstd_raw_frame(big, true), &big, ZSTD_error_no_error, false, 0, 0, true},
        {"a buffer's worth, filling the output exactly", zstd_raw_frame(full, true), &full, ZSTD_error_no_error, false, 0, 0, true},
        {"a damaged checksum", flipped(zstd_raw_frame(big, true), zstd_raw_frame(big, true).size() - 1), &big,
         ZSTD_error_checksum_wrong, false, 0, 0, false},
        {"a damaged content byte, with a checksum", flipped(zstd_raw_frame(big, true), 9 + 3 + 200000 + 3), &big,
         ZSTD_error_checksum_wrong, false, 0, 0, false},
        {"a damaged content byte, no checksum", flipped(zstd_raw_frame(big, false), 9 + 3 + 200000 + 3), &big,
         ZSTD_error_no_error, false, 0, 0, false},
        {"no content: only the end call reads the frame", zstd_raw_frame(empty, true), &empty, ZSTD_error_no_error, false, 1,
         0, true},
        {"no content and a damaged checksum", flipped(zstd_raw_frame(empty, true), zstd_raw_frame(empty, true).size() - 1), &empty,
         ZSTD_error_checksum_wrong, true, 1, 0, false},
        {"a byte after the frame", zstd_raw_frame(small, true) + "x", &small, ZSTD_error_no_error, false, 0, 1, true},
        {"a second frame after the frame", zstd_raw_frame(small, true) + zstd_raw_frame(small, true), &small, ZSTD_error_no_error, false,
         0, zstd_raw_frame(small, true).size(), true},
    };
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.what);
        drive_result r = drive(c.stream, c.content->size());
        EXPECT_EQ(r.error, c.error) << ZSTD_getErrorString(r.error);
        EXPECT_EQ(r.error_at_end, c.error_at_end);
        if (r.error != ZSTD_error_no_error)
            continue;
        EXPECT_EQ(r.end_calls, c.end_calls);
        EXPECT_EQ(r.extra_output, 0u);
        EXPECT_EQ(r.input_left, c.input_left);
        // Without a checksum a damaged byte goes through unseen.
        EXPECT_EQ(r.content == *c.content, c.content_intact);
    }
}
