// Decoding the content stream, seen from outside: streams that the packer
// would not make (another tool's, several frames, larger windows, trailing
// data) must come out byte for byte, and broken ones must end the run with
// the decode error after the files before the damage are written.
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

TEST(PayloadDecode, DecodedDataBeyondTheSizesIsIgnored)
{
    TestFolder folder;
    auto entries = sample_entries();
    std::string stream = pl::compress(pl::contents_of(entries) + random_bytes(70000, 9));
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

struct BrokenCase {
    const char *name;
    std::string (*make)();
    bool probe_complete; // false: probe.dll was created, and nothing decoded into it
};

const BrokenCase broken_cases[] = {
    {"DamagedBlockInTheMiddle", damaged_middle_block, true},
    {"CutInsideABlock", cut_inside_a_block, true},
    {"CutAtABlockBoundary", cut_at_a_block_boundary, true},
    {"SizesBeyondTheContent", sizes_beyond_the_content, true},
    {"WindowOf2To28", window_of_2_to_28, false},
};

void PrintTo(const BrokenCase &c, std::ostream *out) { *out << c.name; }

class PayloadDecodeBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PayloadDecodeBroken, EndsWithTheDecodeErrorAndKeepsWhatWasWritten)
{
    const BrokenCase &c = GetParam();
    TestFolder folder;
    RunResult run = folder.run(folder.embed_block(c.make()), {.args = {"--exit", "7"}});
    expect_stdout_failure(run, decode_error);

    Tree left = read_tree(left_target(folder.temp(), run));
    ASSERT_EQ(left.count("probe.dll"), 1u) << ::testing::PrintToString(list_folder(folder.temp()));
    EXPECT_EQ(left["probe.dll"].size(), c.probe_complete ? probe_bytes().size() : 0u);
    EXPECT_TRUE(left["probe.dll"] == (c.probe_complete ? probe_bytes() : "")) << "probe.dll's bytes differ";
    if (c.probe_complete) {
        // big.txt is cut where the decoder stopped.
        ASSERT_EQ(left.count("big.txt"), 1u);
        EXPECT_LE(left["big.txt"].size(), big_text().size());
        EXPECT_TRUE(big_text().compare(0, left["big.txt"].size(), left["big.txt"]) == 0) << "big.txt's bytes differ";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PayloadDecodeBroken, ::testing::ValuesIn(broken_cases),
                         [](const auto &instance) { return std::string(instance.param.name); });

} // namespace
