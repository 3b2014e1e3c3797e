// Taking a packed launcher apart: a small image built here (headers, the
// marker, a block) must come back as its files and content, and every broken
// block must be refused rather than read as a shorter or longer payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher_image.h"
#include "payload/format.h"
#include "tests/support/blocks.h"

namespace {

namespace pl = support::payload;

struct fixture_entry {
    uint32_t flags;
    std::u16string name;
    std::string content;
};

std::string compressed(const std::string &content) { return pl::compress(content); }

// The block as the launcher reads it, made by the packer's writer.
std::vector<unsigned char> make_block(const std::vector<fixture_entry> &entries, const std::string &stream)
{
    std::string index;
    for (const fixture_entry &e : entries)
        index += pl::record({e.flags, e.content.size(), e.name});
    std::string block = pl::block(index, stream);
    return std::vector<unsigned char>(block.begin(), block.end());
}

void put_le(std::vector<unsigned char> &out, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

// A minimal PE32+ image: MZ header pointing at a PE header with the given
// file alignment, one section that holds some code bytes, then the marker,
// the block and room for the texts after it, to the end of the file.
std::vector<unsigned char> make_image(const std::vector<unsigned char> &block, uint32_t file_alignment = 512)
{
    const size_t pe = 0x40, optional = pe + 24, optional_size = 240, section_table = optional + optional_size;
    const size_t section_start = 0x200, marker_at = section_start + 0x10;
    const size_t end = marker_at + PAYLOAD_MARKER_BYTES + block.size() + 100; // the texts after the block
    std::vector<unsigned char> image(end, 0);
    image[0] = 'M';
    image[1] = 'Z';
    put_le(image, 0x3C, pe, 4);
    memcpy(&image[pe], "PE\0\0", 4);
    put_le(image, pe + 4, 0x8664, 2);           // machine
    put_le(image, pe + 6, 1, 2);                // one section
    put_le(image, pe + 20, optional_size, 2);
    put_le(image, optional, 0x20B, 2);          // PE32+
    put_le(image, optional + 32, 4096, 4);      // section alignment
    put_le(image, optional + 36, file_alignment, 4);
    memset(&image[section_start], 0x90, marker_at - section_start); // code
    memcpy(&image[marker_at], PAYLOAD_MARKER, PAYLOAD_MARKER_BYTES);
    memcpy(&image[marker_at + PAYLOAD_MARKER_BYTES], block.data(), block.size());
    memcpy(&image[section_table], ".rdata", 6);
    put_le(image, section_table + 8, image.size() - section_start, 4);  // virtual size
    put_le(image, section_table + 12, 0x1000, 4);                       // virtual address
    put_le(image, section_table + 16, image.size() - section_start, 4); // raw size
    put_le(image, section_table + 20, section_start, 4);                // raw offset
    return image;
}

std::string joined(const std::vector<fixture_entry> &entries)
{
    std::string all;
    for (const fixture_entry &e : entries)
        all += e.content;
    return all;
}

TEST(BenchLauncherImage, ReadsFilesContentAndAlignments)
{
    std::vector<fixture_entry> entries = {
        {0, u"app.dll", std::string(70000, 'a') + "end"},
        {PAYLOAD_FLAG_IGNORED, u"dir\\\u00fcber.txt", ""},
        {PAYLOAD_FLAG_LAST_ENTRY, u"dir\\\U0001F600.bin", "tail bytes"},
    };
    std::vector<unsigned char> block = make_block(entries, compressed(joined(entries)));
    std::vector<unsigned char> bytes = make_image(block, 4096);

    launcher_image image = read_launcher_image(bytes);
    EXPECT_EQ(image.block_size, block.size());
    EXPECT_EQ(0, memcmp(bytes.data() + image.block_offset, block.data(), block.size()));
    ASSERT_EQ(image.files.size(), 3u);
    EXPECT_EQ(image.files[1].name, "dir\\\xC3\xBC" "ber.txt");
    EXPECT_EQ(image.files[2].name, "dir\\\xF0\x9F\x98\x80.bin");
    EXPECT_EQ(image.files[0].size, 70003u);
    EXPECT_EQ(image.content_bytes, joined(entries).size());
    EXPECT_EQ(image.file_alignment, 4096u);
    EXPECT_EQ(image.section_alignment, 4096u);

    std::vector<unsigned char> content = decode_content(bytes, image);
    EXPECT_EQ(std::string(content.begin(), content.end()), joined(entries));
}

TEST(BenchLauncherImage, RefusesBrokenBlocks)
{
    const std::vector<fixture_entry> one = {{PAYLOAD_FLAG_LAST_ENTRY, u"app.dll", "content"}};
    const std::string stream = compressed("content");
    struct broken_case {
        const char *name;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> good = make_image(make_block(one, stream));
    std::vector<unsigned char> no_marker = good;
    no_marker[0x210] = 'X';
    std::vector<unsigned char> bad_trailer = make_image([&] {
        auto b = make_block(one, stream);
        b.back() ^= 1;
        return b;
    }());
    std::vector<unsigned char> no_last_flag = make_image(make_block({{0, u"app.dll", "content"}}, stream));
    std::vector<unsigned char> bytes_after_last = make_image(
        make_block({{PAYLOAD_FLAG_LAST_ENTRY, u"app.dll", "content"}, {PAYLOAD_FLAG_LAST_ENTRY, u"more.dll", ""}}, stream));
    std::vector<unsigned char> empty_name = make_image(make_block({{PAYLOAD_FLAG_LAST_ENTRY, u"", "content"}}, stream));
    std::vector<unsigned char> cut_short = good;
    cut_short.resize(0x220 + 20); // marker and a header whose lengths run past the end
    put_le(cut_short, 0x40 + 24 + 240 + 16, cut_short.size() - 0x200, 4); // the section ends there too
    std::vector<unsigned char> not_pe = good;
    not_pe[0x40] = 'X';
    const broken_case cases[] = {
        {"no marker", no_marker},        {"trailer not its own offset", bad_trailer},
        {"no last-entry flag", no_last_flag}, {"bytes after the last entry", bytes_after_last},
        {"empty name", empty_name},      {"file ends inside the block", cut_short},
        {"no PE header", not_pe},
    };
    EXPECT_NO_THROW(read_launcher_image(good));
    for (const broken_case &c : cases)
        EXPECT_THROW(read_launcher_image(c.bytes), image_error) << c.name;
}

TEST(BenchLauncherImage, RefusesAStreamShorterThanTheIndex)
{
    // The index promises 20 bytes, the stream decodes to 7.
    std::vector<unsigned char> bytes = make_image(make_block({{PAYLOAD_FLAG_LAST_ENTRY, u"app.dll", std::string(20, 'x')}}, compressed("content")));
    launcher_image image = read_launcher_image(bytes);
    EXPECT_THROW(decode_content(bytes, image), image_error);
}

} // namespace
