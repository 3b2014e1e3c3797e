// The payload reader. Integers and names lie unaligned in the block, so every
// field is assembled byte by byte; sizes read from the block are never
// trusted beyond it.
#include "payload/payload_format.h"

#include "diagnostics/failure.h"

void payload_header_error(void)
{
    fail(FAILURE_PAYLOAD_HEADER);
}

static uint64_t read_u64(const unsigned char *at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | at[i];
    return value;
}

static uint32_t read_u32(const unsigned char *at)
{
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) | ((uint32_t)at[3] << 24);
}

void open_payload(const unsigned char *block, uint64_t block_size, payload_index *index)
{
    if (block_size < PAYLOAD_HEADER_BYTES)
        payload_header_error();
    uint64_t index_length = read_u64(block);
    uint64_t stream_length = read_u64(block + 8);
    uint64_t capacity = block_size - PAYLOAD_HEADER_BYTES;
    // In this order, so that the subtraction cannot wrap.
    if (index_length > capacity)
        payload_header_error();
    if (stream_length > capacity - index_length)
        payload_header_error();
    index->index_cursor = block + PAYLOAD_HEADER_BYTES;
    index->index_end = index->index_cursor + index_length;
    index->stream_start = index->index_end;
    index->stream_length = stream_length;
}

// Length in units of the NUL-terminated string at `at`; the NUL must lie
// inside the index and among the first PAYLOAD_NAME_MAX_UNITS units, and the
// string must not be empty.
static uint32_t scan_string(const payload_index *index, const unsigned char *at)
{
    for (uint32_t k = 0;; k++) {
        if (k == PAYLOAD_NAME_MAX_UNITS)
            payload_header_error();
        uint64_t remaining = (uint64_t)(index->index_end - at);
        if (remaining < 2 * (uint64_t)k + 2)
            payload_header_error();
        if (at[2 * k] == 0 && at[2 * k + 1] == 0) {
            if (k == 0)
                payload_header_error();
            return k;
        }
    }
}

void read_payload_entry(payload_index *index, payload_entry *entry)
{
    const unsigned char *cursor = index->index_cursor;
    if ((uint64_t)(index->index_end - cursor) < PAYLOAD_ENTRY_FIXED_BYTES)
        payload_header_error();
    entry->flags = read_u32(cursor);
    entry->size = read_u64(cursor + 4);
    if (entry->flags > PAYLOAD_FLAGS_KNOWN)
        payload_header_error();
    entry->name = cursor + PAYLOAD_ENTRY_FIXED_BYTES;
    entry->name_units = scan_string(index, entry->name);
    const unsigned char *after = entry->name + 2 * ((uint64_t)entry->name_units + 1);
    entry->has_second_string = (entry->flags & PAYLOAD_FLAG_SECOND_STRING) != 0;
    if (entry->has_second_string) {
        uint32_t second_units = scan_string(index, after);
        after += 2 * ((uint64_t)second_units + 1);
    }
    index->index_cursor = after;
}

// One name's units as they lie in the index, read in place: the name is not
// copied, so that a pass over tens of thousands of records costs no more
// than reading them.
struct index_name_unit {
    unsigned char low, high;
    explicit operator uint32_t() const { return (uint32_t)low | ((uint32_t)high << 8); }
};
static_assert(sizeof(index_name_unit) == 2 && alignof(index_name_unit) == 1, "a unit is two unaligned bytes");

void check_payload_names(const payload_index *index)
{
    payload_index pass = *index;
    if (payload_index_at_end(&pass))
        return;
    for (;;) {
        payload_entry entry;
        read_payload_entry(&pass, &entry);
        const index_name_unit *name = reinterpret_cast<const index_name_unit *>(entry.name);
        if (payload_name_problem(name, entry.name_units) != NAME_OK)
            payload_header_error();
        if (entry.flags & PAYLOAD_FLAG_LAST_ENTRY)
            break;
    }
    if (!payload_index_at_end(&pass))
        payload_header_error();
}

bool payload_index_at_end(const payload_index *index)
{
    return index->index_cursor == index->index_end;
}
