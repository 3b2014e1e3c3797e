// Little-endian bytes for the image writer and its readers: an append-only
// writer that places every field after the one before it, and reads that
// check their range. Portable: no platform calls, any host byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// A prebuilt image, a finished image or a resource that cannot be used:
// the message is one line that names what is wrong.
struct image_error : std::runtime_error {
    explicit image_error(const std::string &reason) : std::runtime_error(reason) {}
};

inline size_t align_up(size_t value, size_t alignment) // alignment: a power of two
{
    return (value + alignment - 1) & ~(alignment - 1);
}

inline bool range_fits(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

class byte_writer {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void append(const uint8_t *data, size_t length) { bytes_.insert(bytes_.end(), data, data + length); }
    void append(const std::vector<uint8_t> &data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // UTF-16LE units, then one NUL unit.
    void text(const std::u16string &units)
    {
        for (char16_t unit : units)
            u16(static_cast<uint16_t>(unit));
        u16(0);
    }
    void zeros(size_t count) { bytes_.insert(bytes_.end(), count, 0); }
    void align(size_t alignment) { zeros(align_up(bytes_.size(), alignment) - bytes_.size()); }

    // Fills a field written before (a length known only once what follows
    // it is written).
    void patch_u16(size_t at, uint16_t v) { patch(at, v, 2); }
    void patch_u32(size_t at, uint32_t v) { patch(at, v, 4); }

    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;

    void put(uint64_t v, int count)
    {
        for (int i = 0; i < count; i++)
            bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void patch(size_t at, uint64_t v, int count)
    {
        if (!range_fits(at, static_cast<uint64_t>(count), bytes_.size()))
            throw std::logic_error("byte_writer: patch past the end");
        for (int i = 0; i < count; i++)
            bytes_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Unchecked reads at p, for callers that checked the range before.
inline uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
inline uint64_t le64(const uint8_t *p)
{
    // One load on a little-endian host: the checksum reads the whole
    // image through this.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
#else
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
#endif
}

// Reads of count bytes at offset; what lies outside the bytes throws
// image_error naming what was read (what).
inline uint64_t read_le(const uint8_t *bytes, size_t size, size_t offset, int count, const char *what)
{
    if (!range_fits(offset, static_cast<uint64_t>(count), size))
        throw image_error(std::string(what) + " lies past the end of the data");
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; i--)
        v = (v << 8) | bytes[offset + static_cast<size_t>(i)];
    return v;
}

class byte_reader {
public:
    byte_reader(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
    explicit byte_reader(const std::vector<uint8_t> &bytes) : bytes_(bytes.data()), size_(bytes.size()) {}

    uint16_t u16(size_t at, const char *what) const { return static_cast<uint16_t>(read_le(bytes_, size_, at, 2, what)); }
    uint32_t u32(size_t at, const char *what) const { return static_cast<uint32_t>(read_le(bytes_, size_, at, 4, what)); }
    uint64_t u64(size_t at, const char *what) const { return read_le(bytes_, size_, at, 8, what); }
    const uint8_t *data() const { return bytes_; }
    size_t size() const { return size_; }

private:
    const uint8_t *bytes_;
    size_t size_;
};

inline void store_le(uint8_t *at, uint64_t v, int count)
{
    for (int i = 0; i < count; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}
