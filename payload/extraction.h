// The payload walk: every entry's full path inside the target directory and
// its content, decoded from the one content stream and handed to a sink in
// pieces. The walk is given all it uses (the opened index, the target
// directory, the sink, the flag that stops it, and the thread it may decode
// on) and returns to its caller; it knows nothing of roles, clean-up or the
// child. Plain code over zstd and the failure forms, so that the host
// fuzzers run it as the launcher does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/entry_path.h"
#include "payload/payload_format.h"

// One decoder call's output buffer, and the largest piece handed to the sink.
#define DECODE_BUFFER_BYTES 131072
#define WRITE_PIECE_BYTES 32768
// Output buffers between a decoding thread and the writes (8 x 128 KiB =
// 1 MiB): enough that a write that stalls for a few milliseconds finds the
// decoder still busy ahead of it, few enough to stay a small part of the
// parent's private memory. Decoding on the walk's own thread uses one.
#define DECODE_RING_BUFFERS 8

// Where the walk writes. Each call either does its work or reports what kept
// it from it; the walk turns a report into the failure that names it.
struct payload_sink {
    void *context;
    // Makes the directories above the file at path, then creates the file
    // (truncating one that exists) and keeps it open; false when the file
    // cannot be created.
    bool (*open_file)(void *context, const wchar_t *path);
    // Writes some of the count bytes to the open file, at least one: stores
    // how many in *written and returns 0, or returns the system's error code
    // of a write that failed or stored nothing.
    uint32_t (*write_file)(void *context, const unsigned char *bytes, uint32_t count, uint32_t *written);
    void (*close_file)(void *context);
};

// The thread the walk may decode on, and the in-process wait and wake it
// shares with it; the platform's layer gives them (the walk makes no platform
// call). One thread at a time.
struct walk_threads {
    void *context;
    // The least content (bytes, by the frame's header, else the stream's
    // length) that pays for a thread's start; below it the walk decodes on
    // its own thread.
    uint64_t from_bytes;
    // Starts body(argument) on a new thread, which ends when body returns
    // (nothing waits for its end: the walk waits for body's last step, in
    // process); false when none was started.
    bool (*start)(void *context, void (*body)(void *argument), void *argument);
    void (*lock)(void *context);
    void (*unlock)(void *context);
    // With the lock held: lets it go, sleeps until a wake (or for no reason),
    // takes it again.
    void (*wait)(void *context);
    // Wakes every thread in wait.
    void (*wake)(void *context);
};

// Walks every entry of an opened index (index length 0: none) and writes it
// through sink, then tests that the index ends with the last entry, that
// the content stream holds nothing more than the entries' contents and ends
// with its frame (whose content checksum the decoder checks), and releases
// the decoder. When *stop is set (by another thread, with an atomic store)
// the walk writes no further piece: it closes the file it is writing and
// returns. Every failure ends the process where it is met, through the
// failure forms (and the failure clean-up their caller installed), on the
// caller's thread. With threads (not null) and content of at least
// threads->from_bytes, the stream is decoded on a thread of its own while
// the caller's thread writes: what that thread meets (damage, a stream that
// ends early or holds more) is raised on the caller's thread where the walk
// reaches it, as the same failure, after the same files.
void extract_payload(payload_index *index, const wchar_t *target_directory, const payload_sink *sink,
                     const long *stop, const walk_threads *threads = NULL);

// The same walk in two steps, so that the caller can do something else on
// its own thread while the decoding thread starts on the stream: begin makes
// the decoder and the buffers (a failure to: the memory error) and starts
// the decoding; finish writes the entries as extract_payload does.
void begin_payload_walk(payload_index *index, const long *stop, const walk_threads *threads);
void finish_payload_walk(const wchar_t *target_directory, const payload_sink *sink);

// Ends the decoding thread of a walk that a failure left, if it runs, and
// returns once it has left the decoder and the walk's records for good, so
// that the failure's clean-up and the process's end find no thread inside
// the decoder or the heap (the thread writes nothing and holds nothing
// else). Any thread, any number of times;
// a walk on its way when it is called stops as if its stop flag had been
// set.
void end_payload_walk(void);
