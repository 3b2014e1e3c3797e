// The reference reading: offsets as plain integers from the block's start,
// every rule of the header, the records and the walk's path test in the order
// in which the walk meets them. Its own code over the format's one set of
// constants.
#include "payload_model.h"

#include "payload/format.h"

static uint64_t little_endian(const unsigned char *at, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++)
        value |= (uint64_t)at[i] << (8 * i);
    return value;
}

// A string of 1 to PAYLOAD_NAME_MAX_TEXT_UNITS units and its NUL, starting
// at `at` and lying wholly before `end`: its length in units, or -1.
static long string_units(const unsigned char *block, uint64_t at, uint64_t end)
{
    for (long k = 0; k < (long)PAYLOAD_NAME_MAX_UNITS; k++) {
        uint64_t unit = at + 2 * (uint64_t)k;
        if (unit + 2 > end)
            return -1;
        if (block[unit] == 0 && block[unit + 1] == 0)
            return k == 0 ? -1 : k;
    }
    return -1;
}

model_walk model_payload_walk(const unsigned char *block, uint64_t block_size, const std::wstring &target_directory,
                              bool child_role)
{
    model_walk walk;
    if (block_size < PAYLOAD_HEADER_BYTES)
        return walk;
    uint64_t index_length = little_endian(block, 8);
    uint64_t stream_length = little_endian(block + 8, 8);
    uint64_t capacity = block_size - PAYLOAD_HEADER_BYTES;
    if (index_length > capacity || stream_length > capacity - index_length)
        return walk;
    walk.header_accepted = true;
    walk.stream_offset = PAYLOAD_HEADER_BYTES + index_length;
    walk.stream_length = stream_length;
    uint64_t end = PAYLOAD_HEADER_BYTES + index_length;
    if (index_length == 0) {
        // No application to run: either role refuses it before anything else.
        walk.index_empty = true;
        walk.end = MODEL_HEADER_ERROR;
        return walk;
    }

    walk.end = MODEL_HEADER_ERROR;
    uint64_t at = PAYLOAD_HEADER_BYTES;
    for (;;) {
        if (end - at < PAYLOAD_ENTRY_FIXED_BYTES)
            return walk;
        uint32_t flags = (uint32_t)little_endian(block + at, 4);
        uint64_t size = little_endian(block + at + 4, 8);
        if (flags > PAYLOAD_FLAGS_KNOWN)
            return walk;
        long name_units = string_units(block, at + PAYLOAD_ENTRY_FIXED_BYTES, end);
        if (name_units < 0)
            return walk;
        uint64_t next = at + PAYLOAD_ENTRY_FIXED_BYTES + 2 * ((uint64_t)name_units + 1);
        if (flags & PAYLOAD_FLAG_SECOND_STRING) {
            long second_units = string_units(block, next, end);
            if (second_units < 0)
                return walk;
            next += 2 * ((uint64_t)second_units + 1);
        }
        // The full path: target directory, backslash, name, NUL in 4096 units.
        if (target_directory.size() + 2 > MODEL_PATH_UNITS) {
            walk.end = MODEL_ABNORMAL_END;
            return walk;
        }
        model_entry entry;
        entry.flags = flags;
        entry.size = size;
        entry.path = target_directory + L"\\";
        for (long k = 0; k < name_units; k++)
            entry.path += (wchar_t)little_endian(block + at + PAYLOAD_ENTRY_FIXED_BYTES + 2 * k, 2);
        if (entry.path.size() + 1 > MODEL_PATH_UNITS) {
            walk.end = MODEL_PATH_TOO_LONG;
            walk.too_long_path = entry.path;
            return walk;
        }
        if (child_role) {
            walk.entries.push_back(entry);
            walk.end = MODEL_HANDS_OVER;
            return walk;
        }
        if (flags & PAYLOAD_FLAG_SECOND_STRING)
            return walk;
        walk.entries.push_back(entry);
        at = next;
        if (flags & PAYLOAD_FLAG_LAST_ENTRY)
            break;
    }
    walk.end = at == end ? MODEL_RETURNS : MODEL_HEADER_ERROR;
    return walk;
}

const char *model_end_name(model_end end)
{
    switch (end) {
    case MODEL_RETURNS: return "returns";
    case MODEL_HANDS_OVER: return "hands over";
    case MODEL_HEADER_ERROR: return "header error";
    case MODEL_ABNORMAL_END: return "abnormal end";
    case MODEL_PATH_TOO_LONG: return "path too long";
    }
    return "?";
}
