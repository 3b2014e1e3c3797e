// The payload walk: every entry's path and content, decoded from the one
// content stream with zstd's streaming decoder into a ring of output
// buffers, and written from them through the sink in pieces. One walk logic
// for both ways of decoding: on the walk's own thread, one buffer at a time
// when the writes need it, or ahead of the writes on a thread of its own.
// The sink owns the platform: the walk opens no file itself.
#include "payload/extraction.h"

#include <stdlib.h>
#include <string.h>

#include "diagnostics/failure.h"
#include "payload/entry_path.h"
#include "platform/decoder_calls.h"

// How the stream stands after the last decoder call.
enum stream_state {
    STREAM_DECODING,    // more to decode
    STREAM_FRAME_ENDED, // a frame has ended (its checksum checked); decoded on only when the entries need more
    STREAM_ENDED,       // the stream gave everything it had and ended inside a frame
    STREAM_DAMAGED,     // the decoder refused it
    STREAM_STOPPED,     // the decoding thread stopped on the walk's stop flag or its end
};

// The one walk at a time. The ring's counters, the stream's state and the
// requests are shared with the decoding thread under the threads' lock; the
// decoder's records are the decoding thread's while it decodes, and read by
// the walk only once the thread waits at a frame's end or has ended.
struct payload_walk {
    payload_index *index;
    const long *stop;
    const walk_threads *threads; // not null: a decoding thread was started
    ZSTD_DCtx *context;
    ZSTD_inBuffer input;
    bool buffer_filled; // the last call filled the whole of its buffer
    unsigned char *ring;
    uint32_t buffers;
    size_t produced[DECODE_RING_BUFFERS]; // bytes decoded into each buffer
    // Buffers decoded and buffers written out, counted from the start: the
    // decoder fills buffer (published % buffers) while published - taken <
    // buffers, the writes read buffer (taken % buffers) while taken <
    // published.
    uint32_t published;
    uint32_t taken;
    stream_state state;
    bool resume; // the writes need more after a frame's end
    bool quit;   // end_payload_walk: stop decoding
    bool done;   // the decoding thread's last step: it touches nothing of the walk's after it
    // 0: no decoding thread, 1: it runs, 2: being ended by end_payload_walk.
    long thread_state;
    // The writes' own: the buffer they read and how far.
    bool holding;
    const unsigned char *current;
    size_t current_size;
    size_t consumed;
};

static payload_walk walk_in_progress;

// A piece that runs over the end of a buffer is put together here.
static unsigned char write_buffer[WRITE_PIECE_BYTES];

static bool stop_set(const payload_walk *walk)
{
    return __atomic_load_n(walk->stop, __ATOMIC_SEQ_CST) != 0;
}

// One decoder call into the whole of destination, a buffer of the ring. A
// call that filled its whole buffer may have more to give even after the
// last compressed byte; one that left room has nothing left over.
static stream_state decode_one_buffer(payload_walk *walk, unsigned char *destination, size_t *produced)
{
    *produced = 0;
    if (walk->input.pos >= walk->input.size && !walk->buffer_filled)
        return STREAM_ENDED;
    ZSTD_outBuffer output = {destination, DECODE_BUFFER_BYTES, 0};
    size_t result = decoder_calls.ZSTD_decompressStream(walk->context, &output, &walk->input);
    if (ZSTD_isError(result))
        return STREAM_DAMAGED;
    walk->buffer_filled = output.pos == DECODE_BUFFER_BYTES;
    *produced = output.pos;
    return result == 0 ? STREAM_FRAME_ENDED : STREAM_DECODING;
}

// Decodes into the next free buffer and publishes it when the call gave
// bytes; with a decoding thread, called by it without the lock (the buffer
// is its own until published) and published under it.
static void decode_next_buffer(payload_walk *walk)
{
    uint32_t slot = walk->published % walk->buffers;
    size_t produced = 0;
    stream_state state = decode_one_buffer(walk, walk->ring + (size_t)slot * DECODE_BUFFER_BYTES, &produced);
    if (walk->threads != NULL)
        walk->threads->lock(walk->threads->context);
    walk->produced[slot] = produced;
    if (produced != 0)
        walk->published++;
    walk->state = state;
    if (walk->threads != NULL) {
        walk->threads->wake(walk->threads->context);
        walk->threads->unlock(walk->threads->context);
    }
}

// The decoding thread: decodes ahead while a buffer is free, waits at a
// frame's end until the writes need more, and ends on the stream's end, on
// damage, or on the stop flag or end_payload_walk. It calls no failure form
// and takes no step of the writes'; what it meets stays in the state.
static void decode_ahead(void *argument)
{
    payload_walk *walk = (payload_walk *)argument;
    const walk_threads *threads = walk->threads;
    threads->lock(threads->context);
    for (;;) {
        if (walk->quit || stop_set(walk)) {
            walk->state = STREAM_STOPPED;
            threads->wake(threads->context);
            break;
        }
        if (walk->state == STREAM_FRAME_ENDED && walk->resume) {
            walk->state = STREAM_DECODING;
            walk->resume = false;
        }
        if (walk->state != STREAM_DECODING && walk->state != STREAM_FRAME_ENDED)
            break;
        if (walk->state == STREAM_DECODING && walk->published - walk->taken < walk->buffers) {
            threads->unlock(threads->context);
            decode_next_buffer(walk);
            threads->lock(threads->context);
            continue;
        }
        threads->wait(threads->context);
    }
    walk->done = true;
    threads->wake(threads->context);
    threads->unlock(threads->context);
}

// Hands the buffer the writes have read back to the decoder.
static void release_current(payload_walk *walk)
{
    if (!walk->holding)
        return;
    walk->holding = false;
    if (walk->threads == NULL) {
        walk->taken++;
        return;
    }
    walk->threads->lock(walk->threads->context);
    walk->taken++;
    walk->threads->wake(walk->threads->context);
    walk->threads->unlock(walk->threads->context);
}

static void hold_next(payload_walk *walk)
{
    uint32_t slot = walk->taken % walk->buffers;
    walk->current = walk->ring + (size_t)slot * DECODE_BUFFER_BYTES;
    walk->current_size = walk->produced[slot];
    walk->consumed = 0;
    walk->holding = true;
}

// Makes the next decoded buffer the one the writes read: false when the
// decoding stopped (the walk is to stop too). A stream without more to give
// is damage, raised here, on the writes' thread.
static bool take_next_buffer(payload_walk *walk)
{
    release_current(walk);
    if (walk->threads == NULL) {
        while (walk->published == walk->taken) {
            // Past a frame's end only because the entries need more.
            if (walk->state == STREAM_FRAME_ENDED)
                walk->state = STREAM_DECODING;
            if (walk->state != STREAM_DECODING)
                fail(FAILURE_PAYLOAD_DECODE);
            decode_next_buffer(walk);
        }
        hold_next(walk);
        return true;
    }
    const walk_threads *threads = walk->threads;
    threads->lock(threads->context);
    for (;;) {
        if (walk->published != walk->taken) {
            hold_next(walk);
            threads->unlock(threads->context);
            return true;
        }
        if (walk->state == STREAM_STOPPED) {
            threads->unlock(threads->context);
            return false;
        }
        if (walk->state == STREAM_FRAME_ENDED) {
            walk->resume = true;
            threads->wake(threads->context);
        } else if (walk->state != STREAM_DECODING) {
            threads->unlock(threads->context);
            fail(FAILURE_PAYLOAD_DECODE);
        }
        threads->wait(threads->context);
    }
}

// The next count bytes of content (at most one piece), in the buffer they
// were decoded into or, when they run over its end, put together in the
// write buffer; null when the decoding stopped.
static const unsigned char *take_piece(payload_walk *walk, size_t count)
{
    if (walk->holding && walk->current_size - walk->consumed >= count) {
        const unsigned char *piece = walk->current + walk->consumed;
        walk->consumed += count;
        return piece;
    }
    size_t filled = 0;
    while (filled < count) {
        if (!walk->holding || walk->consumed == walk->current_size) {
            if (!take_next_buffer(walk))
                return NULL;
            continue;
        }
        size_t available = walk->current_size - walk->consumed;
        size_t take = count - filled < available ? count - filled : available;
        memcpy(write_buffer + filled, walk->current + walk->consumed, take);
        walk->consumed += take;
        filled += take;
    }
    return write_buffer;
}

// False when *stop was set between two pieces (or the decoding stopped):
// the file is closed with what it holds, and nothing more is written.
static bool write_entry(payload_walk *walk, const payload_sink *sink, const wchar_t *path,
                        const payload_entry *entry)
{
    if (!sink->open_file(sink->context, path))
        fail_open_for_writing(path);
    for (uint64_t remaining = entry->size; remaining != 0;) {
        const unsigned char *piece_bytes = NULL;
        uint32_t piece = remaining < WRITE_PIECE_BYTES ? (uint32_t)remaining : WRITE_PIECE_BYTES;
        if (!stop_set(walk))
            piece_bytes = take_piece(walk, piece);
        if (piece_bytes == NULL) {
            sink->close_file(sink->context);
            return false;
        }
        // A write that stores less than it was given leaves the rest to
        // write again; the sink reports one that stores nothing.
        for (uint32_t done = 0; done < piece;) {
            uint32_t written = 0;
            uint32_t error = sink->write_file(sink->context, piece_bytes + done, piece - done, &written);
            if (error != 0)
                fail_with_os_error(FAILURE_UNPACK, error);
            done += written;
        }
        remaining -= piece;
    }
    sink->close_file(sink->context);
    return true;
}

// After the last entry: the rest of the stream must decode to nothing up to
// the end of its frame (whose checksum the decoder then checks, when the
// frame carries one), and the frame must end where the stream does. The
// stream holds exactly the entries' contents; anything more, decoded or not,
// is damage. True when the decoding thread stopped first (the run is
// interrupted, and nothing is judged).
static bool finish_stream(payload_walk *walk)
{
    if (walk->holding && walk->consumed < walk->current_size)
        fail(FAILURE_PAYLOAD_DECODE);
    release_current(walk);
    if (walk->threads == NULL) {
        for (;;) {
            if (walk->published != walk->taken)
                fail(FAILURE_PAYLOAD_DECODE);
            if (walk->state == STREAM_FRAME_ENDED)
                break;
            if (walk->state != STREAM_DECODING)
                fail(FAILURE_PAYLOAD_DECODE);
            decode_next_buffer(walk);
        }
    } else {
        const walk_threads *threads = walk->threads;
        threads->lock(threads->context);
        for (;;) {
            // Interrupted: the handler removes what was written.
            if (walk->state == STREAM_STOPPED) {
                threads->unlock(threads->context);
                return true;
            }
            if (walk->published != walk->taken ||
                (walk->state != STREAM_DECODING && walk->state != STREAM_FRAME_ENDED)) {
                threads->unlock(threads->context);
                fail(FAILURE_PAYLOAD_DECODE);
            }
            if (walk->state == STREAM_FRAME_ENDED)
                break;
            threads->wait(threads->context);
        }
        threads->unlock(threads->context);
    }
    // Waiting at the frame's end: the decoder's records stand still.
    if (walk->input.pos != walk->input.size)
        fail(FAILURE_PAYLOAD_DECODE);
    return false;
}

// The content's size as the frame's header gives it, or the stream's length
// where it gives none: what decides whether a thread pays.
static uint64_t content_bytes(const payload_index *index)
{
    unsigned long long size = ZSTD_getFrameContentSize(index->stream_start, (size_t)index->stream_length);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR)
        return index->stream_length;
    return size;
}

// Ends the decoding thread if it runs, and waits for its last step (under
// Wine a wait for the thread's own end is a round trip to its server, and
// costs milliseconds on a loaded machine); true when none runs afterwards
// (this call ended it, or there was none), false while another thread's
// call is still ending it.
static bool end_decoding_thread(payload_walk *walk)
{
    long running = 1;
    if (__atomic_compare_exchange_n(&walk->thread_state, &running, 2, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        const walk_threads *threads = walk->threads;
        threads->lock(threads->context);
        walk->quit = true;
        threads->wake(threads->context);
        while (!walk->done)
            threads->wait(threads->context);
        threads->unlock(threads->context);
        __atomic_store_n(&walk->thread_state, 0, __ATOMIC_SEQ_CST);
        return true;
    }
    return running == 0;
}

void end_payload_walk(void)
{
    end_decoding_thread(&walk_in_progress);
}

void begin_payload_walk(payload_index *index, const long *stop, const walk_threads *threads)
{
    payload_walk *walk = &walk_in_progress;
    // A walk that a failure left behind (the host fuzzers run many in one
    // process) ends before the next begins.
    end_decoding_thread(walk);
    bool threaded = threads != NULL && content_bytes(index) >= threads->from_bytes;
    walk->index = index;
    walk->stop = stop;
    walk->threads = NULL;
    walk->buffers = threaded ? DECODE_RING_BUFFERS : 1;
    walk->ring = (unsigned char *)malloc((size_t)walk->buffers * DECODE_BUFFER_BYTES);
    if (walk->ring == NULL)
        fail(FAILURE_MEMORY);
    walk->context = decoder_calls.ZSTD_createDCtx();
    if (walk->context == NULL)
        fail(FAILURE_MEMORY);
    walk->input.src = index->stream_start;
    walk->input.size = (size_t)index->stream_length;
    walk->input.pos = 0;
    walk->buffer_filled = false;
    walk->published = 0;
    walk->taken = 0;
    walk->state = STREAM_DECODING;
    walk->resume = false;
    walk->quit = false;
    walk->done = false;
    walk->holding = false;
    walk->current = NULL;
    walk->current_size = 0;
    walk->consumed = 0;
    if (!threaded || payload_index_at_end(index) || stop_set(walk))
        return;
    // The first buffer on this thread: the decoder makes its own buffers in
    // its first call, which is then not the decoding thread's.
    decode_next_buffer(walk);
    walk->threads = threads;
    __atomic_store_n(&walk->thread_state, 1, __ATOMIC_SEQ_CST);
    // Not started: the writes decode on this thread, as below the threshold.
    if (!threads->start(threads->context, decode_ahead, walk)) {
        __atomic_store_n(&walk->thread_state, 0, __ATOMIC_SEQ_CST);
        walk->threads = NULL;
    }
}

void finish_payload_walk(const wchar_t *target_directory, const payload_sink *sink)
{
    payload_walk *walk = &walk_in_progress;
    payload_index *index = walk->index;
    bool stopped = false;
    if (!payload_index_at_end(index)) {
        wchar_t entry_path[PAYLOAD_FULL_PATH_MAX_UNITS];
        for (;;) {
            // Stopped: the caller's clean-up is removing the folder, and
            // nothing more is to be written into it.
            if (stop_set(walk)) {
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
            if (!write_entry(walk, sink, entry_path, &entry)) {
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
        finish_stream(walk);
    }
    // Released only when no decoding thread is left that could still use
    // them; one that another thread is ending belongs to a process that ends.
    if (end_decoding_thread(walk)) {
        decoder_calls.ZSTD_freeDCtx(walk->context);
        free(walk->ring);
    }
    walk->context = NULL;
    walk->ring = NULL;
}

void extract_payload(payload_index *index, const wchar_t *target_directory, const payload_sink *sink,
                     const long *stop, const walk_threads *threads)
{
    begin_payload_walk(index, stop, threads);
    finish_payload_walk(target_directory, sink);
}
