// Decoding the content stream, seen from outside: streams that the packer
// would not make (another tool's, several frames, larger windows) must come
// out byte for byte; broken ones (damaged, cut short, a content checksum
// that does not match, anything after the entries' contents) must end the
// run with the decode error before the application runs, leaving nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/payload_common.h"

using namespace support;
using namespace payload_tests;
namespace pl = support::payload;

namespace {

// The application that the positive cases unpack: a few kinds of content,
// as the probe lists them back.
std::vector<pl::Entry> sample_entries()
{
    return {probe_entry(),
            {"data\\random.bin", random_bytes(200000, 7)},
            {"data\\empty", ""},
            {"text.txt", text_bytes(300000, 8)}};
}

Tree tree_of(const std::vector<pl::Entry> &entries)
{
    Tree files;
    for (const auto &e : entries) {
        std::string name = e.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        files[name] = e.content;
    }
    return files;
}

std::string zstd_tool_stream(const TestFolder &folder, const std::string &contents)
{
    fs::path input = folder.scratch() / "contents.bin";
    write_file(input, contents);
    CommandResult tool = run_command({"zstd", "-q", "-c", input.string()});
    if (tool.status != 0)
        throw std::runtime_error("zstd failed: " + tool.describe());
    return tool.out;
}

void expect_sample_unpacked(const TestFolder &folder, const fs::path &exe)
{
    RunResult run = folder.run(exe, {.args = {"--list-dir", "--exit", "5"}});
    EXPECT_EQ(probe_listing(run.out), listing_of(tree_of(sample_entries()))) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(run.exit_code, 5u) << run.describe();
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
}

TEST(PayloadDecode, StreamOfTheZstdToolDecodesByteForByte)
{
    TestFolder folder;
    auto entries = sample_entries();
    std::string stream = zstd_tool_stream(folder, pl::contents_of(entries));
    expect_sample_unpacked(folder, folder.embed_block(pl::block(pl::index_of(entries), stream)));
}

TEST(PayloadDecode, FramesBackToBackDecodeAsOneStream)
{
    // One frame per entry: the decoder's end of a frame is not the end of the
    // content stream.
    TestFolder folder;
    auto entries = sample_entries();
    std::string stream;
    for (const auto &e : entries)
        stream += pl::compress(e.content);
    expect_sample_unpacked(folder, folder.embed_block(pl::block(pl::index_of(entries), stream)));
}

TEST(PayloadDecode, WindowOf2To27IsAccepted)
{
    TestFolder folder;
    auto entries = sample_entries();
    std::string stream = pl::compress(pl::contents_of(entries), {.window_log = 27, .content_size = false});
    ASSERT_EQ(pl::zstd_window_size(stream), uint64_t{1} << 27);
    expect_sample_unpacked(folder, folder.embed_block(pl::block(pl::index_of(entries), stream)));
}

TEST(PayloadDecode, ContentChecksumIsCheckedWhenTheFrameHasOne)
{
    TestFolder folder;
    auto entries = sample_entries();
    std::string stream = pl::compress(pl::contents_of(entries), {.checksum = true});
    expect_sample_unpacked(folder, folder.embed_block(pl::block(pl::index_of(entries), stream)));
}

// The broken streams: the probe, then 2 MB of text in some 16 blocks, so that
// the middle block lies well after the probe's content.
const std::string &big_text()
{
    static const std::string text = text_bytes(2000000, 11);
    return text;
}

std::vector<pl::Entry> broken_entries()
{
    return {probe_entry(), {"big.txt", big_text()}};
}

std::string good_stream()
{
    return pl::compress(pl::contents_of(broken_entries()));
}

pl::ZstdBlock middle_block(const std::string &stream)
{
    auto blocks = pl::zstd_blocks(stream);
    if (blocks.size() < 8)
        throw std::runtime_error("the fixture stream has only " + std::to_string(blocks.size()) + " blocks");
    return blocks[blocks.size() / 2];
}

std::string damaged_middle_block()
{
    std::string stream = good_stream();
    stream[middle_block(stream).offset] |= 0x06; // block type 3: reserved
    return pl::block(pl::index_of(broken_entries()), stream);
}

std::string cut_inside_a_block()
{
    std::string stream = good_stream();
    auto b = middle_block(stream);
    return pl::block(pl::index_of(broken_entries()), stream.substr(0, b.offset + 3 + b.bytes / 2));
}

std::string cut_at_a_block_boundary()
{
    // No decoder error at all: the input simply runs out.
    std::string stream = good_stream();
    return pl::block(pl::index_of(broken_entries()), stream.substr(0, middle_block(stream).offset));
}

std::string sizes_beyond_the_content()
{
    auto entries = broken_entries();
    std::string index = pl::record({0, probe_bytes().size(), u"probe.dll"}) +
                        pl::record({PAYLOAD_FLAG_LAST_ENTRY, big_text().size() + 1000, u"big.txt"});
    return pl::block(index, good_stream());
}

std::string window_of_2_to_28()
{
    std::string stream = pl::compress(pl::contents_of(broken_entries()), {.window_log = 28, .content_size = false});
    if (pl::zstd_window_size(stream) != uint64_t{1} << 28)
        throw std::runtime_error("the fixture frame does not ask for a 2^28 window");
    return pl::block(pl::index_of(broken_entries()), stream);
}

std::string decoded_data_beyond_the_sizes()
{
    return pl::block(pl::index_of(broken_entries()), pl::compress(pl::contents_of(broken_entries()) + "more"));
}

std::string second_frame_after_the_contents()
{
    return pl::block(pl::index_of(broken_entries()), good_stream() + pl::compress("more"));
}

std::string byte_after_the_frame()
{
    return pl::block(pl::index_of(broken_entries()), good_stream() + std::string(1, '\0'));
}

std::string skippable_frame_after_the_frame()
{
    return pl::block(pl::index_of(broken_entries()), good_stream() + std::string("\x50\x2A\x4D\x18\x00\0\0\0", 8));
}

// Noise, which zstd stores in raw blocks: a flipped bit there decodes
// without complaint, and only the frame's content checksum shows it.
std::vector<pl::Entry> noise_entries()
{
    return {probe_entry(), {"noise.bin", random_bytes(300000, 12)}};
}

std::string flipped_in_a_raw_block(bool checksum)
{
    std::string stream = pl::compress(pl::contents_of(noise_entries()), {.checksum = checksum});
    // The last raw block lies in the noise, after the probe's content.
    auto blocks = pl::zstd_blocks(stream);
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b)
        if (b->type == 0 && b->bytes > 100) {
            stream[b->offset + 3 + b->bytes / 2] ^= 0x10;
            return pl::block(pl::index_of(noise_entries()), stream);
        }
    throw std::runtime_error("the noise frame has no raw block");
}

std::string content_flip_under_the_checksum() { return flipped_in_a_raw_block(true); }

std::string damaged_checksum()
{
    std::string stream = pl::compress(pl::contents_of(noise_entries()), {.checksum = true});
    stream.back() ^= 0x01;
    return pl::block(pl::index_of(noise_entries()), stream);
}

const struct BrokenCase {
    const char *name;
    std::string (*make)();
} broken_cases[] = {
    {"DamagedBlockInTheMiddle", damaged_middle_block},
    {"CutInsideABlock", cut_inside_a_block},
    {"CutAtABlockBoundary", cut_at_a_block_boundary},
    {"SizesBeyondTheContent", sizes_beyond_the_content},
    {"WindowOf2To28", window_of_2_to_28},
    {"DecodedDataBeyondTheSizes", decoded_data_beyond_the_sizes},
    {"SecondFrameAfterTheContents", second_frame_after_the_contents},
    {"ByteAfterTheFrame", byte_after_the_frame},
    {"SkippableFrameAfterTheFrame", skippable_frame_after_the_frame},
    {"ContentFlipUnderTheChecksum", content_flip_under_the_checksum},
    {"DamagedChecksum", damaged_checksum},
};

void PrintTo(const BrokenCase &c, std::ostream *out) { *out << c.name; }

class PayloadDecodeBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PayloadDecodeBroken, EndsWithTheDecodeErrorAndLeavesNothing)
{
    const BrokenCase &c = GetParam();
    TestFolder folder;
    RunResult run = folder.run(folder.embed_block(c.make()), {.args = {"--out", "ran", "--exit", "7"}});
    expect_stdout_failure(run, decode_error);
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Streams, PayloadDecodeBroken, ::testing::ValuesIn(broken_cases),
                         [](const auto &instance) { return std::string(instance.param.name); });

// The reason the packer writes the checksum: the same flip without one goes
// through unseen, and the application runs with other bytes than were packed.
TEST(PayloadDecode, ContentFlipWithoutAChecksumGoesUnseen)
{
    TestFolder folder;
    RunResult run = folder.run(folder.embed_block(flipped_in_a_raw_block(false)), {.args = {"--list-dir"}});
    EXPECT_EQ(run.exit_code, 0u) << run.describe();
    auto listing = probe_listing(run.out);
    Tree packed = {{"probe.dll", probe_bytes()}, {"noise.bin", noise_entries()[1].content}};
    EXPECT_EQ(listing.at("probe.dll"), listing_of(packed).at("probe.dll")) << run.describe();
    EXPECT_NE(listing.at("noise.bin"), listing_of(packed).at("noise.bin")) << "the flip did not reach the content";
}

} // namespace
