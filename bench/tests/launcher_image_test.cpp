// Taking a packed launcher apart: the prebuilt launcher completed around a
// block must come back as its files and content, and every broken block or
// image must be refused rather than read as a shorter or longer payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher_image.h"
#include "payload/descriptor.h"
#include "payload/format.h"
#include "tests/support/blocks.h"
#include "tests/support/files.h"
#include "tests/support/locations.h"
#include "tools/pack/image/pe_writer.h"

namespace {

namespace pl = support::payload;

// One file of a test payload. The content is kept uncompressed: the index takes only its length,
// and the bytes reach the block through the stream passed to make_block.
struct fixture_entry {
    uint32_t flags;
    std::u16string name;
    std::string content;
};

std::string compressed(const std::string &content) { return pl::compress(content); }

// The block as the launcher reads it, made by the packer's writer.
std::vector<unsigned char> make_block(const std::vector<fixture_entry> &entries, const std::string &stream)
{
    // Sizes come from the entries while the stream is passed in separately, and nothing here
    // compares the two, so a test can build a block whose index and stream disagree.
    std::string index;
    for (const fixture_entry &e : entries)
        index += pl::record({e.flags, e.content.size(), e.name});
    std::string block = pl::block(index, stream);
    return std::vector<unsigned char>(block.begin(), block.end());
}

// The Windows tree's prebuilt launcher completed around the block, as the
// packer completes it.
std::vector<unsigned char> make_image(const std::vector<unsigned char> &block)
{
    // Read from disk once, on the first call, and kept for every later image.
    static const std::vector<unsigned char> prebuilt = [] {
        const std::string bytes = support::read_file(support::prebuilt_launcher());
        return std::vector<unsigned char>(bytes.begin(), bytes.end());
    }();
    launcher_settings settings;
    settings.target_spec = u"{TEMP}\\x_{PID}";
    settings.product = u"Bench";
    settings.version = u"1.0";
    return complete_launcher(prebuilt, settings, block);
}

// The files' bytes back to back in entry order, with no separators, which is the form
// decode_content must return them in.
std::string joined(const std::vector<fixture_entry> &entries)
{
    std::string all;
    for (const fixture_entry &e : entries)
        all += e.content;
    return all;
}

TEST(BenchLauncherImage, ReadsFilesContentAndAlignments)
{
    // An empty file sits between two filled ones, so the content is 70,003 + 0 + 10 = 70,013
    // bytes. Only the final entry carries the last-entry flag.
    std::vector<fixture_entry> entries = {
        {0, u"app.dll", std::string(70000, 'a') + "end"},
        {PAYLOAD_FLAG_IGNORED, u"dir\\\u00fcber.txt", ""},
        {PAYLOAD_FLAG_LAST_ENTRY, u"dir\\\U0001F600.bin", "tail bytes"},
    };
    std::vector<unsigned char> block = make_block(entries, compressed(joined(entries)));
    std::vector<unsigned char> bytes = make_image(block);

    launcher_image image = read_launcher_image(bytes);
    EXPECT_EQ(image.block_size, block.size());
    EXPECT_EQ(0, memcmp(bytes.data() + image.block_offset, block.data(), block.size()));
    ASSERT_EQ(image.files.size(), 3u);
    // Names go in as UTF-16 and come back as UTF-8. The literal is split because a hex escape
    // takes in every hex digit after it, and the "be" of "ber" would count as two more.
    EXPECT_EQ(image.files[1].name, "dir\\\xC3\xBC" "ber.txt");
    // Outside the 16-bit range: a surrogate pair in the index, four bytes in UTF-8.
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
    const uint8_t magic[16] = LAUNCHER_DESCRIPTOR_MAGIC_BYTES;
    std::vector<unsigned char> no_descriptor = good;
    auto at = std::search(no_descriptor.begin(), no_descriptor.end(), magic, magic + sizeof magic);
    ASSERT_NE(at, no_descriptor.end());
    at[1] ^= 0xFF;
    // The last byte is changed before the launcher is completed, so the image is built around the
    // damaged block.
    std::vector<unsigned char> bad_trailer = make_image([&] {
        auto b = make_block(one, stream);
        b.back() ^= 1;
        return b;
    }());
    // The same record as the good block's but for the flag.
    std::vector<unsigned char> no_last_flag = make_image(make_block({{0, u"app.dll", "content"}}, stream));
    // The second entry is empty, so the sizes still add up to the stream's 7 bytes and only the
    // extra record is wrong.
    std::vector<unsigned char> bytes_after_last = make_image(
        make_block({{PAYLOAD_FLAG_LAST_ENTRY, u"app.dll", "content"}, {PAYLOAD_FLAG_LAST_ENTRY, u"more.dll", ""}}, stream));
    std::vector<unsigned char> empty_name = make_image(make_block({{PAYLOAD_FLAG_LAST_ENTRY, u"", "content"}}, stream));
    std::vector<unsigned char> cut_short = good;
    // Keeps the headers and the block's first 20 bytes.
    cut_short.resize(read_finished_launcher(good.data(), good.size()).block_offset + 20);
    std::vector<unsigned char> not_pe = good;
    // The DOS header holds the PE signature's offset at 0x3C. Its low byte alone serves as the
    // index here, which relies on the signature starting below byte 256.
    not_pe[good[0x3C]] = 'X';
    const broken_case cases[] = {
        {"no descriptor", no_descriptor},  {"trailer not its own offset", bad_trailer},
        {"no last-entry flag", no_last_flag}, {"bytes after the last entry", bytes_after_last},
        {"empty name", empty_name},      {"file ends inside the block", cut_short},
        {"no PE header", not_pe},
    };
    // The undamaged image must be read, or the refusals below would prove nothing about the
    // damage.
    EXPECT_NO_THROW(read_launcher_image(good));
    for (const broken_case &c : cases)
        EXPECT_THROW(read_launcher_image(c.bytes), image_error) << c.name;
}

TEST(BenchLauncherImage, RefusesAStreamShorterThanTheIndex)
{
    // The index promises 20 bytes, the stream decodes to 7.
    std::vector<unsigned char> bytes = make_image(make_block({{PAYLOAD_FLAG_LAST_ENTRY, u"app.dll", std::string(20, 'x')}}, compressed("content")));
    // This call must succeed, as the shortfall is expected to show only on decoding.
    launcher_image image = read_launcher_image(bytes);
    EXPECT_THROW(decode_content(bytes, image), image_error);
}

} // namespace
