// What the packer writes: the block's exact layout and content, what `list`
// shows of a block and of a launcher, embed against build, the progress
// line, and byte-for-byte reproducible output.
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <random>

#include "pack_support.h"

namespace {

const std::string marker("MERVAX-PAYLOAD:\0", 16);

void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back((char)(value >> (8 * i)));
}

uint64_t get_le(const std::string &bytes, size_t at, int count)
{
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; i--)
        v = (v << 8) | (unsigned char)bytes.at(at + i);
    return v;
}

std::string noise(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)(random() & 0xFF);
    return s;
}

struct sample_app {
    scratch_dir scratch;
    std::string dir = scratch / "app";
    std::string library = read_file(fixture("app64.dll"));
    std::string big = noise(300000, 7) + noise(300000, 7); // the repeat is for the compressor to find
    sample_app()
    {
        write_file(dir + "/app.dll", library);
        write_file(dir + "/b.txt", "bee");
        write_file(dir + "/a/\xC3\xA9t\xC3\xA9.txt", ""); // U+00E9 twice, an empty file
        write_file(dir + "/Z", big);
    }
};

std::string decode_all(const std::string &stream)
{
    ZSTD_DCtx *d = ZSTD_createDCtx();
    std::string out;
    std::vector<char> buffer(1 << 17);
    ZSTD_inBuffer in = {stream.data(), stream.size(), 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer o = {buffer.data(), buffer.size(), 0};
        size_t r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r)) {
            ADD_FAILURE() << ZSTD_getErrorName(r);
            break;
        }
        out.append(buffer.data(), o.pos);
        if (r == 0)
            break;
    }
    ZSTD_freeDCtx(d);
    return out;
}

TEST(PackBlock, LayoutIndexAndContentStream)
{
    sample_app app;
    run_result r = pack({"block", app.dir, "-o", app.scratch / "out.bin", "--level", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ""); // not a terminal: no progress line
    std::string block = read_file(app.scratch / "out.bin");

    // The library first, then byte order of the host names; '\' between
    // components, UTF-16LE, last entry flagged 4 and nothing else.
    std::string index;
    auto entry = [&](uint32_t flags, uint64_t size, const std::u16string &name) {
        put_le(index, flags, 4);
        put_le(index, size, 8);
        for (char16_t u : name)
            put_le(index, u, 2);
        put_le(index, 0, 2);
    };
    entry(0, app.library.size(), u"app.dll");
    entry(0, app.big.size(), u"Z");
    entry(0, 0, u"a\\\u00e9t\u00e9.txt");
    entry(4, 3, u"b.txt");

    ASSERT_GE(block.size(), 24u);
    uint64_t index_length = get_le(block, 0, 8), stream_length = get_le(block, 8, 8);
    EXPECT_EQ(index_length, index.size());
    EXPECT_EQ(block.substr(16, index.size()), index);
    uint64_t data_end = 16 + index_length + stream_length;
    ASSERT_EQ(block.size() % 8, 0u);
    EXPECT_EQ(block.size(), ((data_end + 7) / 8) * 8 + 8);
    EXPECT_EQ(block.substr(data_end, block.size() - 8 - data_end), std::string(block.size() - 8 - data_end, '\0'));
    EXPECT_EQ(get_le(block, block.size() - 8, 8), block.size() - 8);

    std::string stream = block.substr(16 + index_length, stream_length);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, stream.data(), stream.size()), 0u);
    EXPECT_EQ(header.windowSize, 1ull << 27);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(stream.data(), stream.size()), stream.size()); // exactly one frame
    EXPECT_TRUE(decode_all(stream) == app.library + app.big + "" + "bee");
    EXPECT_LT(stream.size(), app.big.size() * 6 / 10); // the repeat was found

    run_result list = pack({"list", app.scratch / "out.bin"});
    ASSERT_EQ(list.status, 0) << list.err;
    char expected[1024];
    snprintf(expected, sizeof expected,
             "payload block: %zu bytes (index %zu, stream %llu), 4 entries\n"
             "flags           size  name\n"
             "    0 %14zu  app.dll\n"
             "    0         600000  Z\n"
             "    0              0  a\\\xC3\xA9t\xC3\xA9.txt\n"
             "    4              3  b.txt\n"
             "content: %zu bytes\n"
             "stream: zstd frame, window 134217728 bytes, checksum no, content size absent\n",
             block.size(), index.size(), (unsigned long long)stream_length, app.library.size(),
             app.library.size() + 600003);
    EXPECT_EQ(list.out, expected);
}

TEST(PackList, ShowsWhatBuildPacked)
{
    sample_app app;
    write_file(app.scratch / "app.ico", tiny_icon());
    const std::string product = "Caf\xC3\xA9 \"Quoted\" \\ App";
    run_result r = pack({"build", app.dir, "-o", app.scratch / "out.exe", "--product", product, "--version",
                         "2.5.1-beta", "--target-spec", "{cache_dir}\\cafe_{RANDOM}", "--icon", app.scratch / "app.ico",
                         "--level", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    run_result list = pack({"list", app.scratch / "out.exe"});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const std::string &line : {
             std::string("    0         600000  Z\n    0              0  a\\\xC3\xA9t\xC3\xA9.txt\n    4              3  b.txt\n"),
             std::string("stream: zstd frame, window 134217728 bytes, checksum no, content size absent\n"
                         "target spec: {cache_dir}\\cafe_{RANDOM}\n"
                         "product: " + product + "\n"
                         "version: 2.5.1-beta\n"
                         "resource ProductName: " + product + "\n"
                         "resource ProductVersion: 2.5.1-beta\n"
                         "resource FileVersion: 2.5.1-beta\n"
                         "resource file version: 2,5,1,0\n")})
        EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("    0 "), list.out.find("  app.dll\n") - 20);

    std::string exe = read_file(app.scratch / "out.exe");
    std::string pixel = tiny_icon().substr(6 + 16 + 40, 4);
    EXPECT_NE(exe.find(pixel), std::string::npos) << "the icon's image is not in the launcher";
}

TEST(PackEmbed, BlockThenEmbedGivesTheLauncherThatBuildGives)
{
    sample_app app;
    std::vector<std::string> texts{"--product", "Embed Test", "--version", "3.0"};
    std::vector<std::string> build{"build", app.dir, "-o", app.scratch / "built.exe", "--level", "3", "-q"};
    build.insert(build.end(), texts.begin(), texts.end());
    ASSERT_EQ(pack(build).status, 0);
    ASSERT_EQ(pack({"block", app.dir, "-o", app.scratch / "b.bin", "--level", "3", "-q"}).status, 0);
    std::vector<std::string> embed{"embed", app.scratch / "b.bin", "-o", app.scratch / "embedded.exe", "-q"};
    embed.insert(embed.end(), texts.begin(), texts.end());
    run_result r = pack(embed);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string built = read_file(app.scratch / "built.exe"), block = read_file(app.scratch / "b.bin");
    EXPECT_TRUE(read_file(app.scratch / "embedded.exe") == built);
    size_t at = built.find(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(built.compare(at + marker.size(), block.size(), block) == 0) << "the block does not follow the marker";
    EXPECT_EQ(get_le(built, at + marker.size() + block.size(), 8), block.size()) << "payload_block_size";

    // Embed takes a damaged block as it is; list then names the damage.
    std::string damaged = block;
    damaged[16] = 9; // reserved flag bit in the first entry
    write_file(app.scratch / "damaged.bin", damaged);
    r = pack({"embed", app.scratch / "damaged.bin", "-o", app.scratch / "damaged.exe", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    run_result list = pack({"list", app.scratch / "damaged.exe"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, "mervax-pack: '" + app.scratch / "damaged.exe" +
                            "': damaged payload index: entry 1 has reserved flags 9\n");
}

TEST(PackProgress, LineOnlyOnATerminalAndNotWhenQuiet)
{
    sample_app app;
    run_options terminal;
    terminal.stderr_on_terminal = true;
    run_result shown = pack({"block", app.dir, "-o", app.scratch / "a.bin", "--level", "3"}, terminal);
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.err.find("compressing: "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("/4 files, "), std::string::npos) << shown.err;
    run_result quiet = pack({"block", app.dir, "-o", app.scratch / "b.bin", "--level", "3", "--quiet"}, terminal);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    run_result piped = pack({"block", app.dir, "-o", app.scratch / "c.bin", "--level", "3"});
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find(app.scratch / "c.bin: 4 files, "), 0u) << piped.out;
}

// Same folder and options, different machine state: another number of
// threads, another temporary folder, another working folder and output name.
TEST(PackReproducible, SameFolderGivesTheSameBytes)
{
    sample_app app;
    scratch_dir other_tmp;
    run_options first, second;
    first.cwd = app.scratch.path();
    second.cwd = "/";
    second.set_env = {{"TMPDIR", other_tmp.path()}};
    ASSERT_EQ(pack({"build", "app", "-o", "one.exe", "--threads", "1", "-q"}, first).status, 0);
    ASSERT_EQ(pack({"build", app.dir, "-o", app.scratch / "two.exe", "--threads", "5", "-q"}, second).status, 0);
    EXPECT_TRUE(read_file(app.scratch / "one.exe") == read_file(app.scratch / "two.exe"));

    // More than one compression job (16 MiB each): the frame must not
    // depend on how many workers share them.
    std::string chunk = noise(1 << 20, 3);
    std::string big;
    for (int i = 0; i < 40; i++)
        big += chunk.substr(i * 997, 1 << 19) + noise(1 << 19, 100 + i);
    write_file(app.dir + "/big.bin", big);
    ASSERT_EQ(pack({"block", "app", "-o", "one.bin", "--threads", "1", "--level", "3", "-q"}, first).status, 0);
    ASSERT_EQ(pack({"block", app.dir, "-o", app.scratch / "two.bin", "--threads", "6", "--level", "3", "-q"}, second)
                  .status,
              0);
    EXPECT_TRUE(read_file(app.scratch / "one.bin") == read_file(app.scratch / "two.bin"));
}

} // namespace
