// The payload walk: every entry's path and content, decoded from the one
// content stream with zstd's streaming decoder and written through the sink
// in pieces. The sink owns the platform: the walk opens no file itself.
#include "payload/extraction.h"

#include <stdlib.h>
#include <string.h>

#include "diagnostics/failure.h"
#include "payload/entry_path.h"
#include "platform/decoder_calls.h"

// The decoder's state for one walk.
struct decoder_state {
    ZSTD_inBuffer input;
    unsigned char *output_buffer;
    size_t produced;    // bytes the last call into output_buffer wrote there
    size_t consumed;    // of those, bytes already copied out
    bool buffer_filled; // the last call filled the whole of its destination
    size_t last_result; // of the last call: 0 once a frame is complete, its checksum checked
    ZSTD_DCtx *context;
};

// One piece of an entry's content on its way to the sink.
static unsigned char write_buffer[WRITE_PIECE_BYTES];

// One decoder call into `destination` of `size` bytes; a call that leaves
// room there has given everything it had.
static size_t decode_into(decoder_state *decoder, unsigned char *destination, size_t size)
{
    // A call that filled its whole destination may have more to give even
    // after the last compressed byte; one that left room has nothing left over.
    if (decoder->input.pos >= decoder->input.size && !decoder->buffer_filled)
        fail(FAILURE_PAYLOAD_DECODE);
    ZSTD_outBuffer output = {destination, size, 0};
    size_t result = decoder_calls.ZSTD_decompressStream(decoder->context, &output, &decoder->input);
    if (ZSTD_isError(result))
        fail(FAILURE_PAYLOAD_DECODE);
    decoder->last_result = result;
    decoder->buffer_filled = output.pos == size;
    return output.pos;
}

static void fill_write_buffer(decoder_state *decoder, size_t count)
{
    size_t filled = 0;
    while (count != 0) {
        if (decoder->consumed < decoder->produced) {
            size_t available = decoder->produced - decoder->consumed;
            size_t take = count < available ? count : available;
            memcpy(write_buffer + filled, decoder->output_buffer + decoder->consumed, take);
            decoder->consumed += take;
            filled += take;
            count -= take;
            continue;
        }
        // The output buffer is used up. A large rest of the piece is decoded
        // where it is written from, which saves copying it; a small one goes
        // through the output buffer, so that one call serves many small files.
        if (count >= DIRECT_DECODE_MIN_BYTES) {
            size_t got = decode_into(decoder, write_buffer + filled, count);
            filled += got;
            count -= got;
            continue;
        }
        decoder->produced = decode_into(decoder, decoder->output_buffer, DECODE_BUFFER_BYTES);
        decoder->consumed = 0;
    }
}

// False when *stop was set between two pieces: the file is closed with what
// it holds, and nothing more is written.
static bool write_entry(decoder_state *decoder, const payload_sink *sink, const wchar_t *path,
                        const payload_entry *entry, const long *stop)
{
    if (!sink->open_file(sink->context, path))
        fail_open_for_writing(path);
    for (uint64_t remaining = entry->size; remaining != 0;) {
        if (__atomic_load_n(stop, __ATOMIC_SEQ_CST) != 0) {
            sink->close_file(sink->context);
            return false;
        }
        uint32_t piece = remaining < WRITE_PIECE_BYTES ? (uint32_t)remaining : WRITE_PIECE_BYTES;
        fill_write_buffer(decoder, piece);
        // A write that stores less than it was given leaves the rest to
        // write again; the sink reports one that stores nothing.
        for (uint32_t done = 0; done < piece;) {
            uint32_t written = 0;
            uint32_t error = sink->write_file(sink->context, write_buffer + done, piece - done, &written);
            if (error != 0)
                fail_with_os_error(FAILURE_UNPACK, error);
            done += written;
        }
        remaining -= piece;
    }
    sink->close_file(sink->context);
    return true;
}

// After the last entry: the rest of the stream must decode to nothing but
// the end of its frame (whose checksum the decoder then checks, when the
// frame carries one), and the frame must end where the stream does. The
// stream holds exactly the entries' contents; anything more, decoded or not,
// is damage.
static void finish_stream(decoder_state *decoder)
{
    if (decoder->consumed < decoder->produced)
        fail(FAILURE_PAYLOAD_DECODE);
    while (decoder->last_result != 0) {
        ZSTD_outBuffer output = {decoder->output_buffer, DECODE_BUFFER_BYTES, 0};
        size_t before = decoder->input.pos;
        size_t result = decoder_calls.ZSTD_decompressStream(decoder->context, &output, &decoder->input);
        if (ZSTD_isError(result) || output.pos != 0)
            fail(FAILURE_PAYLOAD_DECODE);
        // No progress: the stream ends inside the frame.
        if (result != 0 && decoder->input.pos == before)
            fail(FAILURE_PAYLOAD_DECODE);
        decoder->last_result = result;
    }
    if (decoder->input.pos != decoder->input.size)
        fail(FAILURE_PAYLOAD_DECODE);
}

void extract_payload(payload_index *index, const wchar_t *target_directory, const payload_sink *sink,
                     const long *stop)
{
    decoder_state decoder;
    decoder.output_buffer = (unsigned char *)malloc(DECODE_BUFFER_BYTES);
    if (decoder.output_buffer == NULL)
        fail(FAILURE_MEMORY);
    decoder.context = decoder_calls.ZSTD_createDCtx();
    if (decoder.context == NULL)
        fail(FAILURE_MEMORY);
    decoder.input.src = index->stream_start;
    decoder.input.size = (size_t)index->stream_length;
    decoder.input.pos = 0;
    decoder.produced = 0;
    decoder.consumed = 0;
    decoder.buffer_filled = false;
    // No frame has been seen to end yet.
    decoder.last_result = 1;

    bool stopped = false;
    if (!payload_index_at_end(index)) {
        wchar_t entry_path[PAYLOAD_FULL_PATH_MAX_UNITS];
        for (;;) {
            // Stopped: the caller's clean-up is removing the folder, and
            // nothing more is to be written into it.
            if (__atomic_load_n(stop, __ATOMIC_SEQ_CST) != 0) {
                stopped = true;
                break;
            }
            payload_entry entry;
            read_payload_entry(index, &entry);
            form_entry_path(target_directory, &entry, entry_path, PAYLOAD_FULL_PATH_MAX_UNITS);
            // The second string's meaning is not settled: no such entry is
            // extracted.
            if (entry.has_second_string)
                payload_header_error();
            if (!write_entry(&decoder, sink, entry_path, &entry, stop)) {
                stopped = true;
                break;
            }
            if (entry.flags & PAYLOAD_FLAG_LAST_ENTRY)
                break;
        }
    }

    if (!stopped) {
        if (!payload_index_at_end(index))
            payload_header_error();
        finish_stream(&decoder);
    }
    decoder_calls.ZSTD_freeDCtx(decoder.context);
    free(decoder.output_buffer);
}
