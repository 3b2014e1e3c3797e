// Taking a packed launcher apart: a small image built here (headers, the
// marker, a block) must come back as its files and content, and every broken
// block must be refused rather than read as a shorter or longer payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zstd.h>

#include "launcher_image.h"

namespace {

struct fixture_entry {
    uint32_t flags;
    std::u16string name;
    std::string content;
};

void put_le(std::vector<unsigned char> &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back((unsigned char)(value >> (8 * i)));
}

std::string compressed(const std::string &content)
{
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t n = ZSTD_compress(&out[0], out.size(), content.data(), content.size(), 3);
    out.resize(n);
    return out;
}

// The block as the launcher reads it: header, index, stream, fill, trailer.
std::vector<unsigned char> make_block(const std::vector<fixture_entry> &entries, const std::string &stream)
{
    std::vector<unsigned char> index;
    for (const fixture_entry &e : entries) {
        put_le(index, e.flags, 4);
        put_le(index, e.content.size(), 8);
        for (char16_t unit : e.name)
            put_le(index, unit, 2);
        put_le(index, 0, 2);
    }
    std::vector<unsigned char> block;
    put_le(block, index.size(), 8);
    put_le(block, stream.size(), 8);
    block.insert(block.end(), index.begin(), index.end());
    block.insert(block.end(), stream.begin(), stream.end());
    while (block.size() % 8 != 0)
        block.push_back(0);
    put_le(block, block.size(), 8);
    return block;
}

// A minimal image: MZ header pointing at a PE header with the given
// alignments, some code bytes, then the marker and the block.
std::vector<unsigned char> make_image(const std::vector<unsigned char> &block, uint32_t file_alignment = 512)
{
    std::vector<unsigned char> image(0x80, 0);
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 0x40;
    memcpy(&image[0x40], "PE\0\0", 4);
    image.resize(0x40 + 24 + 64, 0);
    image[0x40 + 24 + 32 + 1] = 0x10; // section alignment 4096
    for (int i = 0; i < 4; i++)
        image[0x40 + 24 + 36 + i] = (unsigned char)(file_alignment >> (8 * i));
    image.resize(0x200, 0x90);
    const char marker[] = "MERVAX-PAYLOAD:";
    image.insert(image.end(), marker, marker + sizeof marker);
    image.insert(image.end(), block.begin(), block.end());
    image.resize(image.size() + 100, 0); // the texts and sections after the block
    return image;
}

std::string joined(const std::vector<fixture_entry> &entries)
{
    std::string all;
    for (const fixture_entry &e : entries)
        all += e.content;
    return all;
}

TEST(LauncherImage, ReadsFilesContentAndAlignments)
{
    std::vector<fixture_entry> entries = {
        {0, u"app.dll", std::string(70000, 'a') + "end"},
        {1, u"dir\\\u00fcber.txt", ""},
        {4, u"dir\\\U0001F600.bin", "tail bytes"},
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

TEST(LauncherImage, RefusesBrokenBlocks)
{
    const std::vector<fixture_entry> one = {{4, u"app.dll", "content"}};
    const std::string stream = compressed("content");
    struct broken_case {
        const char *name;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> good = make_image(make_block(one, stream));
    std::vector<unsigned char> no_marker = good;
    no_marker[0x200] = 'X';
    std::vector<unsigned char> bad_trailer = make_image([&] {
        auto b = make_block(one, stream);
        b.back() ^= 1;
        return b;
    }());
    std::vector<unsigned char> no_last_flag = make_image(make_block({{0, u"app.dll", "content"}}, stream));
    std::vector<unsigned char> bytes_after_last = make_image(
        make_block({{4, u"app.dll", "content"}, {4, u"more.dll", ""}}, stream));
    std::vector<unsigned char> empty_name = make_image(make_block({{4, u"", "content"}}, stream));
    std::vector<unsigned char> cut_short = good;
    cut_short.resize(0x210 + 20); // marker and a header whose lengths run past the end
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

TEST(LauncherImage, RefusesAStreamShorterThanTheIndex)
{
    // The index promises 20 bytes, the stream decodes to 7.
    std::vector<unsigned char> bytes = make_image(make_block({{4, u"app.dll", std::string(20, 'x')}}, compressed("content")));
    launcher_image image = read_launcher_image(bytes);
    EXPECT_THROW(decode_content(bytes, image), image_error);
}

} // namespace
