// The payload walk: every entry's full path inside the target directory and
// its content, decoded from the one content stream and handed to a sink in
// pieces. The walk is given all it uses (the opened index, the target
// directory, the sink, the flag that stops it) and returns to its caller;
// it knows nothing of roles, clean-up or the child. Plain code over zstd and
// the failure forms, so that the host fuzzers run it as the launcher does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/entry_path.h"
#include "payload/payload_format.h"

// The decoder's output buffer, and the largest piece handed to the sink.
#define DECODE_BUFFER_BYTES 131072
#define WRITE_PIECE_BYTES 32768
// The smallest rest of a piece that is decoded straight into the write
// buffer (bytes): below it, a decoder call per small file would cost more
// than the copy it saves, and one call into the output buffer serves many.
#define DIRECT_DECODE_MIN_BYTES 4096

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

// Walks every entry of an opened index (index length 0: none) and writes it
// through sink, then tests that the index ends with the last entry, that
// the content stream holds nothing more than the entries' contents and ends
// with its frame (whose content checksum the decoder checks), and releases
// the decoder. When *stop is set (by another thread, with an atomic store)
// the walk writes no further piece: it closes the file it is writing and
// returns. Every failure ends the process where it is met, through the
// failure forms (and the failure clean-up their caller installed).
void extract_payload(payload_index *index, const wchar_t *target_directory, const payload_sink *sink,
                     const long *stop);
