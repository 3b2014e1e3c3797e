// Extraction, seen from outside: a packed folder tree arrives byte for byte
// where the application runs, the packer's two-step path (block, then embed)
// makes the same launcher as its one-step build, and files that cannot be
// created or written end the run with the message that names them, leaving
// nothing behind.
#include <gtest/gtest.h>

#include "tests/e2e/payload_common.h"

using namespace support;
using namespace payload_tests;
namespace pl = support::payload;

namespace {

// Sizes around the 32 KiB write piece and the 128 KiB decoder buffer, an
// empty file, names beyond ASCII (one outside the BMP, so a surrogate pair in
// UTF-16), and folders four levels deep.
Tree sample_tree()
{
    return {
        {"probe.dll", probe_bytes()},
        {"empty.dat", ""},
        {"pieces/exactly_two.bin", random_bytes(65536, 1)},
        {"pieces/one_more.bin", random_bytes(32769, 2)},
        {"pieces/decoder_buffer.bin", random_bytes(131072, 3)},
        {"a/top.txt", text_bytes(5000, 4)},
        {"a/b/middle.txt", text_bytes(70000, 5)},
        {"a/b/c/d/deep.bin", random_bytes(300001, 6)},
        {"a/b/c/d/sibling.txt", "sibling"},
        {"\xc3\xbcnic\xc3\xb8" "de/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80.txt", "smile"},
    };
}

TEST(PayloadExtract, TreeArrivesByteForByteAndGoesAfterTheRun)
{
    TestFolder folder;
    Tree source = sample_tree();
    write_tree(folder / "app", source);
    fs::path exe = pack_build(folder / "app", folder / "app.exe", {"--level", "3"});
    fs::path copy = folder / "copy";

    RunResult run = folder.run(exe, {.args = {"--copy-dir", windows_path(copy), "--exit", "5"}});
    // The application's files and the launcher's marker and child host beside them.
    EXPECT_EQ(run.out, "copied=" + std::to_string(source.size() + 2) + "\n") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(run.exit_code, 5u) << run.describe();
    Tree copied = read_tree(copy);
    EXPECT_EQ(copied.erase(std::string(run_marker_name)), 1u) << "no marker in the run's folder";
    EXPECT_EQ(copied.erase(std::string(run_host_name)), 1u) << "no child host in the run's folder";
    EXPECT_EQ(listing_of(copied), listing_of(source));
    EXPECT_TRUE(copied == source) << "some file's bytes differ";
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{}) << "the target folder outlived the run";
}

TEST(PayloadExtract, BlockThenEmbedRunsLikeBuild)
{
    TestFolder folder;
    Tree source = sample_tree();
    write_tree(folder / "app", source);
    fs::create_directories(folder / "one-step");
    fs::create_directories(folder / "two-step");
    fs::path built = pack_build(folder / "app", folder / "one-step/app.exe", {"--level", "3"});
    fs::path block = pack_block(folder / "app", folder / "two-step/app.block", {"--level", "3"});
    fs::path embedded = pack_embed(block, folder / "two-step/app.exe");

    std::vector<std::string> args{"--list-dir", "--print-env", "MERVAX_ONEFILE_RANDOM", "--exit", "0x80000001"};
    RunResult one = folder.run(built, {.args = args});
    RunResult two = folder.run(embedded, {.args = args});
    EXPECT_EQ(probe_listing(one.out), listing_of(source)) << one.describe();
    EXPECT_EQ(probe_listing(two.out), probe_listing(one.out)) << two.describe();
    EXPECT_EQ(probe_value(two.out, "env[MERVAX_ONEFILE_RANDOM]").value_or("").size(), 11u) << two.describe();
    for (const RunResult *run : {&one, &two}) {
        EXPECT_EQ(run->err, "") << run->describe();
        EXPECT_EQ(run->exit_code, 0x80000001u) << run->describe();
    }
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
}

// An entry whose file cannot be created: the message names its full path in
// the target folder, on standard error, the run ends with exit code 2, and
// the folder is gone.
struct OpenCase {
    const char *name;
    std::vector<pl::Entry> entries;
    std::string failing; // the entry that cannot be opened, '\' between components
};

std::vector<OpenCase> open_cases()
{
    return {
        // "a" is a file, so the folder a cannot be made and a\b.txt not opened.
        {"ParentNameTakenByAFile", {probe_entry(), {"a", "file"}, {"a\\b.txt", "below a file"}}, "a\\b.txt"},
        // "d" is a folder already, made for d\x.txt.
        {"NameHeldByAFolder", {probe_entry(), {"d\\x.txt", "x"}, {"d", "file over a folder"}}, "d"},
    };
}

void PrintTo(const OpenCase &c, std::ostream *out) { *out << c.name; }

class PayloadOpenFailure : public ::testing::TestWithParam<OpenCase> {};

TEST_P(PayloadOpenFailure, NamesTheFullPath)
{
    const OpenCase &c = GetParam();
    TestFolder folder;
    RunResult run = folder.run(folder.embed_block(pl::block_of(c.entries)), {.args = {"--exit", "7"}});
    expect_open_failure_in_target(run, folder.temp(), c.failing);
}

INSTANTIATE_TEST_SUITE_P(Entries, PayloadOpenFailure, ::testing::ValuesIn(open_cases()),
                         [](const auto &instance) { return std::string(instance.param.name); });

// The full path of an entry (target folder, backslash, name) may take 4096
// units with its NUL and no more. A target spec without {PID} gives the
// folder a length known before the run. Wine cannot create a file at such a
// length (its host path passes the host's limit), so an accepted path shows as
// the open failure that quotes it; a refused one is the header error.
struct PathCase {
    const char *name;
    size_t units_past_limit; // full path with its NUL, beyond 4096
};

void PrintTo(const PathCase &c, std::ostream *out) { *out << c.name; }

class PayloadEntryPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PayloadEntryPath, TakesAtMost4096UnitsWithItsNul)
{
    const PathCase &c = GetParam();
    TestFolder folder;
    std::string target_start = windows_path(folder.temp()) + "\\boundary_";
    size_t target_units = target_start.size() + 11; // the run token
    // The full path: the target folder, a backslash, the name and the NUL.
    size_t name_units = PAYLOAD_FULL_PATH_MAX_UNITS + c.units_past_limit - target_units - 1 - 1;
    std::string name;
    while (name.size() + 201 < name_units)
        name += std::string(200, 'd') + "\\";
    name += std::string(name_units - name.size(), 'f');

    fs::path block = folder.scratch() / "app.block";
    write_file(block, pl::block_of({probe_entry(), {name, "x"}}));
    fs::path exe = pack_embed(block, folder / "app.exe", {"--target-spec", "{TEMP}\\boundary_{RANDOM}"});
    RunResult run = folder.run(exe, {.args = {"--exit", "7"}});

    if (c.units_past_limit > 0) {
        expect_stdout_failure(run, header_error);
        return;
    }
    std::string path = open_failure_path(run.err);
    ASSERT_EQ(path.size(), target_units + 1 + name.size()) << run.describe();
    EXPECT_EQ(path.substr(0, target_start.size()), target_start) << run.describe();
    EXPECT_EQ(path.substr(target_units), "\\" + name) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Lengths, PayloadEntryPath,
                         ::testing::Values(PathCase{"ExactlyAtTheLimit", 0}, PathCase{"OneUnitPastTheLimit", 1}),
                         [](const auto &instance) { return std::string(instance.param.name); });

// A small file system mounted as the temporary folder, so that a write fails
// for real. Needs the right to mount (root in CI); skips otherwise.
TEST(PayloadWriteFailure, FullDiskGivesTheSystemsErrorText)
{
    TestFolder folder;
    // Room for the probe but not for the 4 MB after it.
    SmallFileSystem small(folder / "small", "size=" + std::to_string((probe_bytes().size() + 512 * 1024) / 1024) + "k");
    if (!small.mounted())
        GTEST_SKIP() << small.reason();
    std::vector<pl::Entry> entries{probe_entry(), {"large.bin", random_bytes(4 << 20, 12)}};
    fs::path exe = folder.embed_block(pl::block_of(entries));

    RunResult run = folder.run(exe, {.args = {"--exit", "7"}, .temp = folder / "small"});
    EXPECT_EQ(run.err, os_error_line(failure_text(FAILURE_UNPACK), 112)) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(list_folder(folder / "small"), std::vector<std::string>{}) << "the full disk stays full";
}

} // namespace
