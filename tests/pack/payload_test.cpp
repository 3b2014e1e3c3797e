// What the packer writes: the block's exact layout and content, the content
// checksum and the index checksum, what `list` shows of a block and of a
// launcher, embed against build, the progress line, and byte-for-byte
// reproducible output.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include <zstd.h>

#include <nlohmann/json.hpp>

#include "payload/descriptor.h"
#include "payload/format.h"
#include "payload/index_checksum.h"
#include "tests/pack/pack_common.h"
#include "tests/support/blocks.h"
#include "tests/support/run_output.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/host/processors.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/image/pe_writer.h"

namespace {

using namespace pack_tests;
namespace pl = support::payload;
using support::random_bytes;
using json = nlohmann::json;

uint64_t le64_at(const std::string &bytes, size_t at)
{
    if (at + sizeof(uint64_t) > bytes.size())
        throw std::out_of_range("read past the block");
    return le64(reinterpret_cast<const unsigned char *>(bytes.data()) + at);
}

struct sample_app {
    support::TestFolder scratch;
    std::string dir = scratch / "app";
    std::string library = support::read_file(fixture("app64.dll"));
    std::string big = random_bytes(300000, 7) + random_bytes(300000, 7); // the repeat is for the compressor to find
    sample_app()
    {
        support::write_file(dir + "/app.dll", library);
        support::write_file(dir + "/b.txt", "bee");
        support::write_file(dir + "/a/\xC3\xA9t\xC3\xA9.txt", ""); // U+00E9 twice, an empty file
        support::write_file(dir + "/Z", big);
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
    support::CommandResult r = support::run_packer({"block", app.dir, "-o", app.scratch / "out.bin", "--level", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, ""); // not a terminal: no progress line
    std::string block = support::read_file(app.scratch / "out.bin");

    // The library first, then byte order of the host names; '\' between
    // components, UTF-16LE, the last entry with the last-entry flag and no
    // other flag anywhere.
    std::string index = pl::record({0, app.library.size(), u"app.dll"}) + pl::record({0, app.big.size(), u"Z"}) +
                        pl::record({0, 0, u"a\\\u00e9t\u00e9.txt"}) + pl::record({PAYLOAD_FLAG_LAST_ENTRY, 3, u"b.txt"});

    ASSERT_GE(block.size(), PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES);
    uint64_t index_length = le64_at(block, 0), stream_length = le64_at(block, sizeof(uint64_t));
    EXPECT_EQ(index_length, index.size());
    EXPECT_EQ(block.substr(PAYLOAD_HEADER_BYTES, index.size()), index);
    uint64_t data_end = PAYLOAD_HEADER_BYTES + index_length + stream_length;
    ASSERT_EQ(block.size() % PAYLOAD_BLOCK_ALIGNMENT, 0u);
    EXPECT_EQ(block.size(), block_size_for(index_length, stream_length));
    uint64_t trailer_at = trailer_offset_for(block.size());
    EXPECT_EQ(block.substr(data_end, trailer_at - data_end), std::string(trailer_at - data_end, '\0'));
    EXPECT_EQ(le64_at(block, trailer_at), trailer_at);

    std::string stream = block.substr(PAYLOAD_HEADER_BYTES + index_length, stream_length);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, stream.data(), stream.size()), 0u);
    // The smallest window that holds the whole content (the library and
    // 600,003 bytes, between 2^19 and 2^20), so the decoder takes no more.
    EXPECT_EQ(header.windowSize, uint64_t{1} << 20);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.checksumFlag, 1u) << "the launcher checks the content by it";
    EXPECT_EQ(ZSTD_findFrameCompressedSize(stream.data(), stream.size()), stream.size()); // exactly one frame
    EXPECT_TRUE(decode_all(stream) == app.library + app.big + "" + "bee");
    EXPECT_LT(stream.size(), app.big.size() * 6 / 10); // the repeat was found

    support::CommandResult list = support::run_packer({"list", app.scratch / "out.bin"});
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
             "flags (bits, added up): 4 last entry, 2 second string (never unpacked), 1 no effect\n"
             "stream: zstd frame, window 1048576 bytes, checksum yes, content size absent\n",
             block.size(), index.size(), (unsigned long long)stream_length, app.library.size(),
             app.library.size() + 600003);
    EXPECT_EQ(list.out, expected);
}

// --no-checksum leaves the frame's content checksum out: the same content,
// 4 bytes shorter. It applies to the commands that compress only.
TEST(PackBlock, NoChecksumLeavesTheContentChecksumOut)
{
    sample_app app;
    auto frame_of = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args{"block", app.dir, "-o", app.scratch / "out.bin", "--level", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string block = support::read_file(app.scratch / "out.bin");
        return block.substr(PAYLOAD_HEADER_BYTES + le64_at(block, 0), le64_at(block, sizeof(uint64_t)));
    };
    std::string with = frame_of({}), without = frame_of({"--no-checksum"});
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, without.data(), without.size()), 0u);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(with.size(), without.size() + 4);
    EXPECT_TRUE(decode_all(without) == decode_all(with));
    support::CommandResult refused = support::run_packer({"embed", app.scratch / "out.bin", "--no-checksum"});
    EXPECT_EQ(refused.status, 2) << refused.err;
}

// --window-log sets the frame's window whatever the content's size, both
// below and above the one chosen for it (2^20 here), and the content is the
// same; it applies to the commands that compress only.
TEST(PackBlock, WindowLogSetsTheFrameWindow)
{
    sample_app app;
    std::string chosen;
    for (int log : {0, 12, 24}) {
        SCOPED_TRACE("--window-log " + std::to_string(log));
        std::vector<std::string> args{"block", app.dir, "-o", app.scratch / "out.bin", "--level", "3"};
        if (log != 0)
            args.insert(args.end(), {"--window-log", std::to_string(log)});
        support::CommandResult r = support::run_packer(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string block = support::read_file(app.scratch / "out.bin");
        std::string stream = block.substr(PAYLOAD_HEADER_BYTES + le64_at(block, 0), le64_at(block, sizeof(uint64_t)));
        ZSTD_frameHeader header;
        ASSERT_EQ(ZSTD_getFrameHeader(&header, stream.data(), stream.size()), 0u);
        EXPECT_EQ(header.windowSize, uint64_t{1} << (log != 0 ? log : 20));
        if (log == 0)
            chosen = decode_all(stream);
        else
            EXPECT_TRUE(decode_all(stream) == chosen);
    }
    support::CommandResult refused = support::run_packer({"embed", app.scratch / "out.bin", "--window-log", "20"});
    EXPECT_EQ(refused.status, 2) << refused.err;
}

// The descriptor's checksum is the SHA-256 of the descriptor (its checksum
// field as zero), the texts it names and the block's header and index, as
// the system's own tool computes it; a header whose index length runs past
// the block is covered only as far as the block goes.
TEST(PackIndexChecksum, DescriptorCarriesTheSha256OfItselfItsTextsAndTheHeaderAndIndex)
{
    sample_app app;
    support::CommandResult r = support::run_packer({"build", app.dir, "-o", app.scratch / "out.exe", "--level", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string exe = support::read_file(app.scratch / "out.exe");
    const finished_launcher f = read_finished_launcher(reinterpret_cast<const uint8_t *>(exe.data()), exe.size());
    std::string block = exe.substr(f.block_offset, f.block_size);
    const std::string message = support::descriptor_checksum_message(exe);
    // The descriptor, then the default spec with its NUL unit: what a
    // message of the descriptor alone would miss.
    ASSERT_GT(message.size(), sizeof(launcher_descriptor) + 2 * (f.target_spec.size() + 1));
    EXPECT_EQ(message.substr(sizeof(launcher_descriptor) + 2 * f.target_spec.size(), 2), std::string(2, '\0'));
    EXPECT_EQ(message.substr(message.size() - (PAYLOAD_HEADER_BYTES + le64_at(block, 0))),
              block.substr(0, PAYLOAD_HEADER_BYTES + le64_at(block, 0)));
    support::write_file(app.scratch / "covered.bin", message);
    support::CommandResult tool = support::run_command({"sha256sum", app.scratch / "covered.bin"});
    ASSERT_EQ(tool.status, 0) << tool.describe();
    std::string carried;
    for (uint8_t byte : f.index_checksum) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", byte);
        carried += hex;
    }
    EXPECT_EQ(tool.out.substr(0, 64), carried);

    const unsigned char past[PAYLOAD_HEADER_BYTES + 4] = {0xff, 0xff};
    EXPECT_EQ(payload_index_checksum_extent(past, sizeof past), sizeof past);
    EXPECT_EQ(payload_index_checksum_extent(past, 7), 7u);
}

// The window log that the packer's frame declares: the smallest that holds
// the whole content, within zstd's minimum and the packer's own largest
// choice (2^24, below the launcher's largest, 2^27, which --window-log
// reaches).
TEST(PackWindow, SmallestWindowThatHoldsTheContentWithinTheLimits)
{
    const struct {
        uint64_t content;
        int log;
    } cases[] = {
        {0, 10},        {1, 10},           {1024, 10},          {1025, 11},
        {1u << 20, 20}, {(1u << 20) + 1, 21}, {uint64_t{1} << 24, 24}, {(uint64_t{1} << 24) + 1, 24},
        {uint64_t{1} << 27, 24}, {uint64_t{1} << 31, 24},
    };
    for (const auto &c : cases)
        EXPECT_EQ(content_window_log(c.content), c.log) << c.content << " bytes";
    EXPECT_EQ(packer_stream_settings(19, 2, 5000).window_log, 13);
}

// The compressor's threads follow the processors the packer may run on
// (its affinity, as taskset or a container sets it), not the machine's.
TEST(PackThreads, FollowTheProcessorsThePackerMayUse)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<size_t> allowed;
    for (size_t cpu = 0; cpu < static_cast<size_t>(CPU_SETSIZE); cpu++)
        if (CPU_ISSET(cpu, &all))
            allowed.push_back(cpu);
    EXPECT_EQ(usable_processor_count(), allowed.size());
    EXPECT_EQ(packer_stream_settings(19, 0, 1000).workers, allowed.size());
    EXPECT_EQ(packer_stream_settings(19, 3, 1000).workers, 3u) << "--threads wins";

    // On a thread pinned to one or two of them (the affinity is per thread).
    for (size_t pinned : {size_t{1}, size_t{2}}) {
        if (pinned > allowed.size())
            continue;
        unsigned seen = 0, workers = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < pinned; i++)
                CPU_SET(allowed[i], &some);
            if (sched_setaffinity(0, sizeof some, &some) == 0) {
                seen = usable_processor_count();
                workers = packer_stream_settings(19, 0, 1000).workers;
            }
        }).join();
        EXPECT_EQ(seen, pinned);
        EXPECT_EQ(workers, pinned);
    }
}

TEST(PackList, ShowsWhatBuildPacked)
{
    sample_app app;
    support::write_file(app.scratch / "app.ico", tiny_icon());
    const std::string product = "Caf\xC3\xA9 \"Quoted\" \\ App";
    support::CommandResult r = support::run_packer({"build", app.dir, "-o", app.scratch / "out.exe", "--product", product, "--version",
                         "2.5.1", "--target-spec", "{cache_dir}\\cafe_{RANDOM}", "--icon", app.scratch / "app.ico",
                         "--level", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    support::CommandResult list = support::run_packer({"list", app.scratch / "out.exe"});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const std::string &line : {
             std::string("    0         600000  Z\n    0              0  a\\\xC3\xA9t\xC3\xA9.txt\n    4              3  b.txt\n"),
             // The smallest window that holds the content (600,003 bytes and
             // the library's): 2^20.
             std::string("stream: zstd frame, window 1048576 bytes, checksum yes, content size absent\n"
                         "mode: library ('app.dll' is loaded by the child, which calls its run_code)\n"
                         "target spec: {cache_dir}\\cafe_{RANDOM}\n"
                         "product: " + product + "\n"
                         "version: 2.5.1\n"
                         "cache: no (a fresh folder per run)\n"
                         "subsystem: windows\n"
                         "execution level: requireAdministrator\n"
                         "resource FileDescription: " + product + "\n"
                         "resource FileVersion: 2.5.1\n"
                         "resource OriginalFilename: out.exe\n"
                         "resource ProductName: " + product + "\n"
                         "resource ProductVersion: 2.5.1\n"
                         "resource file version: 2,5,1,0\n"
                         "signed: no\n")})
        EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("    0 "), list.out.find("  app.dll\n") - 20);

    std::string exe = support::read_file(app.scratch / "out.exe");
    std::string pixel = tiny_icon().substr(6 + 16 + 40, 4);
    EXPECT_NE(exe.find(pixel), std::string::npos) << "the icon's image is not in the launcher";
}

// A block with names that leave the run folder (crafted: the packer writes
// none) is one that the launcher refuses before it writes anything. list
// names each such entry last, in the text and in --json; embed warns and
// still writes the launcher, since the block is the user's.
TEST(PackList, NamesThatTheLauncherRefusesAreMarked)
{
    support::TestFolder scratch;
    const struct {
        const char *name;
        const char *problem;
    } refused[] = {
        {"..\\ro.dll", "'..' as a name component would leave its folder"}, // the library
        {"\\x", "it has an empty name component"},
        {"C:x", "the name holds a colon, which Windows reserves for drives and streams"},
        {"data\\a:s", "the name holds a colon, which Windows reserves for drives and streams"},
        {"aux.txt", "'aux' is a reserved device name on Windows"},
        {"data\\.. \\y.txt", "the name ends in a dot or a blank, which Windows drops"},
        {"a/b", "the name holds a slash, which Windows reads as a folder separator"},
    };
    std::vector<pl::Entry> entries;
    std::string lines;
    for (const auto &r : refused) {
        entries.push_back({r.name, "x"});
        lines += "refused: entry '" + std::string(r.name) + "' (" + r.problem + "): the launcher refuses to run this block\n";
    }
    entries.insert(entries.begin() + 1, {"data\\fine.txt", "y"});
    support::write_file(scratch / "bad.bin", pl::block_of(entries));

    support::CommandResult list = support::run_packer({"list", scratch / "bad.bin"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    const size_t stream_line = list.out.find("\nstream: ");
    ASSERT_NE(stream_line, std::string::npos) << list.out;
    EXPECT_EQ(list.out.substr(list.out.find('\n', stream_line + 1) + 1), lines);

    json listed = json::parse(support::run_packer({"list", "--json", scratch / "bad.bin"}).out);
    EXPECT_EQ(listed["names_refused"], true);
    ASSERT_EQ(listed["entries"].size(), entries.size());
    EXPECT_FALSE(listed["entries"][1].contains("name_problem")) << listed["entries"][1];
    for (size_t i = 0; i < std::size(refused); i++)
        EXPECT_EQ(listed["entries"][i == 0 ? 0 : i + 1]["name_problem"], refused[i].problem) << refused[i].name;
    support::write_file(scratch / "good.bin", pl::block_of({{"app.dll", "x"}, {"data\\fine.txt", "y"}}));
    EXPECT_EQ(json::parse(support::run_packer({"list", "--json", scratch / "good.bin"}).out)["names_refused"], false);

    // One line for the block, naming the first name and counting the others.
    support::CommandResult r = support::run_packer({"embed", scratch / "bad.bin", "-o", scratch / "bad.exe", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mervax-pack: warning: block '" + (scratch / "bad.bin").string() +
                         "' holds the entry '..\\ro.dll' ('..' as a name component would leave its folder) and 6 more "
                         "names of that kind: the launcher refuses to run this block\n");
    list = support::run_packer({"list", scratch / "bad.exe"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.substr(list.out.find("\nsigned: no\n") + 12), lines);

    support::write_file(scratch / "one.bin", pl::block_of({{"app.dll", "x"}, {"..\\x.txt", "y"}}));
    r = support::run_packer({"embed", scratch / "one.bin", "-o", scratch / "one.exe", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "mervax-pack: warning: block '" + (scratch / "one.bin").string() +
                         "' holds the entry '..\\x.txt' ('..' as a name component would leave its folder): the "
                         "launcher refuses to run this block\n");
    EXPECT_TRUE(support::file_exists(scratch / "one.exe"));
}

// A crafted block whose entries would share one file in the run folder
// (names that differ only in letter case, the launcher's marker name) runs,
// but one file takes another's place: list marks each such entry last, in
// the text and in --json. (embed refuses such a block: refusals_test.)
TEST(PackList, EntriesThatWouldShareAFileAreMarked)
{
    support::TestFolder scratch;
    support::write_file(scratch / "b.bin", pl::block_of({{"app.dll", "x"}, {"Data\\A.txt", "A"},
                                                         {"data\\a.TXT", "a"}, {".MERVAX-RUN", "m"}, {"a.txt", "t"}}));
    support::CommandResult list = support::run_packer({"list", scratch / "b.bin"});
    ASSERT_EQ(list.status, 0) << list.err;
    const size_t stream_line = list.out.find("\nstream: ");
    ASSERT_NE(stream_line, std::string::npos) << list.out;
    EXPECT_EQ(list.out.substr(list.out.find('\n', stream_line + 1) + 1),
              "conflict: entry 'data\\a.TXT' (it differs from 'Data\\A.txt' only in letter case, and Windows would "
              "take them for one name): in the run folder it takes the place of another file\n"
              "conflict: entry '.MERVAX-RUN' (the launcher keeps its marker of the run folder under this name, in any "
              "letter case): in the run folder it takes the place of another file\n");

    const json listed = json::parse(support::run_packer({"list", "--json", scratch / "b.bin"}).out);
    EXPECT_EQ(listed["names_conflict"], true);
    EXPECT_EQ(listed["names_refused"], false);
    std::vector<bool> marked;
    for (const auto &e : listed["entries"])
        marked.push_back(e.contains("name_conflict"));
    EXPECT_EQ(marked, (std::vector<bool>{false, false, true, true, false}));
}

// Data appended to a launcher after its image (an installer's tail, say) is
// no signature, and the launcher still runs: list reads the launcher and
// says how much there is.
TEST(PackList, DataAppendedToALauncherIsCounted)
{
    sample_app app;
    const fs::path exe = support::pack_build(app.dir, app.scratch / "out.exe", {"-q", "--level", "3"});
    const json plain = json::parse(support::run_packer({"list", "--json", exe}).out);
    EXPECT_EQ(plain["appended_bytes"], 0u);
    EXPECT_EQ(support::run_packer({"list", exe}).out.find("appended"), std::string::npos);

    support::write_file(exe, support::read_file(exe) + std::string(100, 'x'));
    support::CommandResult list = support::run_packer({"list", exe});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\nsigned: no\nappended: 100 bytes after the image, which the launcher never reads\n"),
              std::string::npos)
        << list.out;
    const json appended = json::parse(support::run_packer({"list", "--json", exe}).out);
    EXPECT_EQ(appended["appended_bytes"], 100u);
    EXPECT_EQ(appended["entries"], plain["entries"]);
}

// The entry order (tools/pack/entry_order.h): the library, then the
// relative paths in byte order with '/' between components. The names are
// chosen so that a walk that visits each folder in sorted order gives
// another order ("data/x" before "data-1"), and so that upper case, dots,
// dashes and a name beyond ASCII all take part.
TEST(PackOrder, ListingFollowsTheEntryOrderRule)
{
    support::TestFolder scratch;
    const fs::path dir = scratch / "app";
    make_app(dir);
    for (const char *name : {"data.txt", "data-1", "data/x", "b/c/d", "alpha", "Zeta", "\xC3\xA9"})
        support::write_file(dir / name, name);
    support::CommandResult r = support::run_packer({"build", dir, "-o", scratch / "out.exe", "--level", "1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    support::CommandResult list = support::run_packer({"list", scratch / "out.exe"});
    ASSERT_EQ(list.status, 0) << list.err;

    std::vector<std::string> names;
    bool in_table = false;
    for (const std::string &line : support::lines_of(list.out)) {
        if (line.rfind("content: ", 0) == 0)
            break;
        if (in_table)
            names.push_back(line.substr(22)); // after "%5u %14llu  "
        in_table = in_table || line.rfind("flags ", 0) == 0;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"app.dll", "Zeta", "alpha", "b\\c\\d", "data-1", "data.txt", "data\\x",
                                               "\xC3\xA9"}))
        << list.out;
}

TEST(PackEmbed, BlockThenEmbedGivesTheLauncherThatBuildGives)
{
    sample_app app;
    // OriginalFilename defaults to the output's name, which differs here.
    std::vector<std::string> texts{"--product", "Embed Test", "--version", "3.0", "--original-filename", "app.exe"};
    std::vector<std::string> build{"build", app.dir, "-o", app.scratch / "built.exe", "--level", "3", "-q"};
    build.insert(build.end(), texts.begin(), texts.end());
    ASSERT_EQ(support::run_packer(build).status, 0);
    ASSERT_EQ(support::run_packer({"block", app.dir, "-o", app.scratch / "b.bin", "--level", "3", "-q"}).status, 0);
    std::vector<std::string> embed{"embed", app.scratch / "b.bin", "-o", app.scratch / "embedded.exe", "-q"};
    embed.insert(embed.end(), texts.begin(), texts.end());
    support::CommandResult r = support::run_packer(embed);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string built = support::read_file(app.scratch / "built.exe"), block = support::read_file(app.scratch / "b.bin");
    EXPECT_TRUE(support::read_file(app.scratch / "embedded.exe") == built);
    const finished_launcher f =
        read_finished_launcher(reinterpret_cast<const uint8_t *>(built.data()), built.size());
    EXPECT_EQ(f.block_size, block.size()) << "payload_block_size";
    EXPECT_TRUE(built.compare(static_cast<size_t>(f.block_offset), block.size(), block) == 0)
        << "the block is not where the descriptor says";
    EXPECT_EQ(f.block_section, ".payload");

    // Embed takes a damaged block as it is, with a warning; list then names
    // the damage.
    std::string damaged = block;
    damaged[PAYLOAD_HEADER_BYTES] = 9; // a reserved flag bit in the first entry
    support::write_file(app.scratch / "damaged.bin", damaged);
    r = support::run_packer({"embed", app.scratch / "damaged.bin", "-o", app.scratch / "damaged.exe", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mervax-pack: warning: block '" + (app.scratch / "damaged.bin").string() +
                         "' is damaged (damaged payload index: entry 1 has reserved flags 9); the launcher is "
                         "written around it as it is\n");
    support::CommandResult list = support::run_packer({"list", app.scratch / "damaged.exe"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, "mervax-pack: '" + (app.scratch / "damaged.exe").string() +
                            "': damaged payload index: entry 1 has reserved flags 9\n");
}

TEST(PackProgress, LineOnlyOnATerminalAndNotWhenQuiet)
{
    sample_app app;
    support::CommandOptions terminal;
    terminal.on_terminal = true;
    support::CommandResult shown = support::run_packer({"block", app.dir, "-o", app.scratch / "a.bin", "--level", "3"}, terminal);
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.err.find("compressing: "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("/4 files, "), std::string::npos) << shown.err;
    support::CommandResult quiet = support::run_packer({"block", app.dir, "-o", app.scratch / "b.bin", "--level", "3", "--quiet"}, terminal);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    support::CommandResult piped = support::run_packer({"block", app.dir, "-o", app.scratch / "c.bin", "--level", "3"});
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find(app.scratch / "c.bin: 4 files, "), 0u) << piped.out;
}

// Same folder and options, different machine state: another number of
// threads, another temporary folder, another working folder and output name.
TEST(PackReproducible, SameFolderGivesTheSameBytes)
{
    sample_app app;
    support::TestFolder other_tmp;
    support::CommandOptions first, second;
    first.cwd = app.scratch.path();
    second.cwd = "/";
    second.env = {{"TMPDIR", other_tmp.path().string()}};
    const std::string icon = app.scratch / "app.ico";
    support::write_file(icon, tiny_icon());
    ASSERT_EQ(support::run_packer({"build", "app", "-o", "one.exe", "--threads", "1", "--icon", icon, "-q", "--original-filename", "a.exe"}, first).status, 0);
    ASSERT_EQ(
        support::run_packer({"build", app.dir, "-o", app.scratch / "two.exe", "--threads", "5", "--icon", icon, "-q", "--original-filename", "a.exe"}, second)
            .status,
        0);
    EXPECT_TRUE(support::read_file(app.scratch / "one.exe") == support::read_file(app.scratch / "two.exe"));

    // More than one compression job (16 MiB each): the frame must not
    // depend on how many workers share them.
    std::string chunk = random_bytes(1 << 20, 3);
    std::string big;
    for (int i = 0; i < 40; i++)
        big += chunk.substr(static_cast<size_t>(i) * 997, 1 << 19) + random_bytes(1 << 19, 100 + static_cast<uint64_t>(i));
    support::write_file(app.dir + "/big.bin", big);
    ASSERT_EQ(support::run_packer({"block", "app", "-o", "one.bin", "--threads", "1", "--level", "3", "-q"}, first).status, 0);
    ASSERT_EQ(support::run_packer({"block", app.dir, "-o", app.scratch / "two.bin", "--threads", "6", "--level", "3", "-q"}, second)
                  .status,
              0);
    EXPECT_TRUE(support::read_file(app.scratch / "one.bin") == support::read_file(app.scratch / "two.bin"));
}

} // namespace
