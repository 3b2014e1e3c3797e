// Reading a payload block in place: the header test against the block's
// capacity and the index records, by the rules of payload/format.h. Plain
// code without platform calls; the caller says where the block lies.
#pragma once

#include <stdint.h>

#include "payload/format.h"

struct payload_entry {
    uint32_t flags;
    uint64_t size;
    const unsigned char *name; // UTF-16LE units inside the index, not aligned
    uint32_t name_units;       // without the NUL
    bool has_second_string;
};

// Where the reader stands in one block.
struct payload_index {
    const unsigned char *index_cursor; // the next record
    const unsigned char *index_end;    // also where the content stream starts
    const unsigned char *stream_start;
    uint64_t stream_length;
};

// Ends the process with the one refusal of a damaged block or index.
[[noreturn]] void payload_header_error(void);

// Tests the header of the block_size bytes at block and sets index to its
// first record; a header beyond the block ends the process.
void open_payload(const unsigned char *block, uint64_t block_size, payload_index *index);
// Reads the record at the cursor and moves the cursor past it; a record that
// breaks the rules ends the process.
void read_payload_entry(payload_index *index, payload_entry *entry);
// Reads every record of an opened index (the cursor left where it is) as
// the walk will, to the one with the last-entry flag and the index's end,
// and refuses the block when a record breaks the rules or an entry's name,
// whatever its flags, could leave the run folder (payload_name_problem), so
// that such a block is refused before anything is made or written. An empty
// index passes.
void check_payload_names(const payload_index *index);
// The end test: the cursor stands exactly at the index's end.
bool payload_index_at_end(const payload_index *index);
