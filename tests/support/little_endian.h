// Little-endian fields of test bytes, for the tests of both trees that read
// or plant a field by hand: over the packer's own reads and writes
// (tools/pack/image/image_bytes.h), so that no test orders bytes of its own.
// Header-only plain C++; a read or write outside the bytes throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tools/pack/image/image_bytes.h"

namespace little_endian {

// The count-byte field at `at`.
inline uint64_t read(const std::vector<uint8_t> &bytes, size_t at, int count)
{
    return read_le(bytes.data(), bytes.size(), at, count, "a test's field");
}
inline uint64_t read(std::string_view bytes, size_t at, int count)
{
    return read_le(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), at, count, "a test's field");
}

// Overwrites the count-byte field at `at` with value's low bytes.
inline void write(std::vector<uint8_t> &bytes, size_t at, uint64_t value, int count)
{
    if (!range_fits(at, static_cast<uint64_t>(count), bytes.size()))
        throw std::out_of_range("a test's field lies past the end of the data");
    store_le(bytes.data() + at, value, count);
}

// Appends value's low count bytes.
inline void append(std::vector<uint8_t> &bytes, uint64_t value, int count)
{
    bytes.resize(bytes.size() + static_cast<size_t>(count));
    store_le(bytes.data() + bytes.size() - static_cast<size_t>(count), value, count);
}

// The image fields that the PE tests read and plant most.
inline uint32_t get32(const std::vector<uint8_t> &bytes, size_t at)
{
    return static_cast<uint32_t>(read(bytes, at, 4));
}
inline void put16(std::vector<uint8_t> &bytes, size_t at, uint64_t value)
{
    write(bytes, at, value, 2);
}
inline void put32(std::vector<uint8_t> &bytes, size_t at, uint64_t value)
{
    write(bytes, at, value, 4);
}

} // namespace little_endian
