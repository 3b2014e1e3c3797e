// Reading the attached payload block in place: header test and index records.
// Used by the extraction walk. Plain code without platform calls, so that the
// host fuzzers can run it.
#pragma once

#include <stdint.h>

#define PAYLOAD_HEADER_BYTES 16
#define PAYLOAD_NAME_MAX_UNITS 4096 // the NUL must lie among the first 4096 units

enum payload_flag : uint32_t {
    PAYLOAD_FLAG_SECOND_STRING = 2,
    PAYLOAD_FLAG_LAST_ENTRY = 4,
    PAYLOAD_FLAGS_KNOWN = 7,
};

struct payload_entry {
    uint32_t flags;
    uint64_t size;
    const unsigned char *name; // UTF-16LE units inside the index, not aligned
    uint32_t name_units;       // without the NUL
    bool has_second_string;
};

struct payload_index_state {
    const unsigned char *block;
    const unsigned char *index_cursor;
    const unsigned char *index_end; // also where the content stream starts
    const unsigned char *stream_start;
    uint64_t stream_length;
};

extern payload_index_state payload_index;

// Ends the process with the one refusal of a damaged block or index.
[[noreturn]] void payload_header_error(void);

// Tests the header of the block built into the launcher.
void open_payload(void);
// The same for any block in memory (tests and fuzzers).
void open_payload_block(const unsigned char *block, uint64_t block_size);
void read_payload_entry(payload_entry *entry);
bool payload_index_at_end(void);
