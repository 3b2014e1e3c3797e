// Faults around a run: a temporary folder on a file system that runs out of
// room for new files and folders during the extraction, temporary folders
// with blanks, non-ASCII letters or more than 260 characters, an
// application whose own children outlive it or hold its files for a while,
// and trees hundreds to thousands of levels deep.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/reliability_common.h"
#include "tests/support/blocks.h"
#include "tests/support/failure_lines.h"

namespace {

namespace fs = support::fs;
namespace pl = support::payload;
using support::RunResult;
using support::TestFolder;
using reliability::clock_type;

double seconds_since(clock_type::time_point start) { return reliability::seconds_between(start, clock_type::now()); }

// ---------------------------------------------------------------------------
// The file system fills up: the run ends at once with the open failure of
// the first entry that found no room, naming its full path, and removes
// what it wrote before, so that the disk is not left full. The write
// failure of a full disk is the payload tests' (PayloadWriteFailure).

struct full_case {
    const char *name;
    const char *mount_options;
    std::vector<pl::Entry> entries; // after the application library
    const char *failing;            // the entry whose file cannot be opened
};

class ReliabilityFullFileSystem : public ::testing::TestWithParam<full_case> {};

TEST_P(ReliabilityFullFileSystem, EndsWithTheOpenFailureOfTheFirstEntryWithoutRoom)
{
    const full_case &c = GetParam();
    TestFolder folder;
    support::SmallFileSystem small(folder / "small", c.mount_options);
    if (!small.mounted())
        GTEST_SKIP() << small.reason();
    std::vector<pl::Entry> entries{{"reliability_app.dll", support::read_file(reliability::app_dll())}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    fs::path exe = folder.embed_block(pl::block_of(entries));

    auto started = clock_type::now();
    RunResult run = folder.run(exe, {.args = {"--exit", "7"}, .temp = folder / "small", .timeout_ms = 60000});
    double seconds = seconds_since(started);
    EXPECT_FALSE(run.timed_out) << run.describe();
    // The run ends at the first open that fails: a second or two under Wine,
    // several on a loaded machine; a run that waited for room would pass it.
    EXPECT_LT(seconds, 40.0) << "a full file system must not hold the run up";
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();

    // The message names the file in the run's folder, and the folder is gone
    // with the files written before the failing one.
    std::string windows_failing = c.failing;
    std::replace(windows_failing.begin(), windows_failing.end(), '/', '\\');
    std::string path = support::open_failure_path(run.err);
    std::string folder_start = support::windows_path(folder / "small") + "\\";
    ASSERT_GT(path.size(), folder_start.size() + 1 + windows_failing.size()) << run.describe();
    EXPECT_EQ(path.substr(0, folder_start.size()), folder_start) << run.describe();
    std::string rest = path.substr(folder_start.size());
    size_t cut = rest.find('\\');
    ASSERT_NE(cut, std::string::npos) << run.describe();
    EXPECT_TRUE(support::is_target_folder_name(rest.substr(0, cut), run.pid)) << run.describe();
    EXPECT_EQ(rest.substr(cut + 1), windows_failing) << run.describe();
    EXPECT_EQ(support::list_folder(folder / "small"), std::vector<std::string>{})
        << support::describe_folder(folder / "small");
}

// tmpfs counts its own root as one inode, then the run's folder, the
// launcher's marker in it and the marker's hidden attribute (Wine keeps it as
// an extended attribute, which tmpfs counts against its inodes), the child
// host (written before the entries, so that it starts while they are
// written), and every file and folder made in it.
const full_case full_cases[] = {
    {"NoRoomForAFile", "size=4m,nr_inodes=8", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}},
     "c.txt"},
    {"NoRoomForAFolder", "size=4m,nr_inodes=7", {{"a.txt", "a"}, {"sub\\b.txt", "b"}, {"c.txt", "c"}},
     "sub/b.txt"},
    // 6 MiB of content, decoded on a thread of its own: the open fails
    // while that thread decodes ahead of the writes.
    {"NoRoomForAFileWhileDecodingAhead", "size=16m,nr_inodes=8",
     {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"large.bin", std::string(6u << 20, 'l')}}, "c.txt"},
};

INSTANTIATE_TEST_SUITE_P(Inodes, ReliabilityFullFileSystem, ::testing::ValuesIn(full_cases),
                         [](const auto &instance) { return std::string(instance.param.name); });

// ---------------------------------------------------------------------------
// Unusual folders: the user's temporary folder below a folder whose name has
// blanks and letters outside ASCII, or whose path is longer than 260
// characters, and the launcher in the same folder where the system can start
// it from there. The child must still recognise its parent (else it would
// take the parent role and start a child of its own), find the run's folder
// and load the application from it.
//
// The system's temporary-folder lookup (GetTempPathW) gives no path longer
// than MAX_PATH: {TEMP} does not expand then, and the run ends abnormally
// with the expansion failure instead of making its folder at the root of the
// current drive (here Z:\, the host's root).

struct folder_case {
    const char *name;
    std::string relative;
    size_t longer_than; // units of the temporary folder's Windows path
    // Wine 8's CreateProcessW finds no executable whose path is longer than
    // 260 characters (error 2), so that launcher stays outside.
    bool launcher_inside;
    bool in_temp; // else refused, and nothing at the root of the current drive
};

class ReliabilityUnusualFolder : public ::testing::TestWithParam<folder_case> {};

TEST_P(ReliabilityUnusualFolder, RunGoesEndToEnd)
{
    const folder_case &c = GetParam();
    TestFolder folder;
    fs::path base = folder / c.relative;
    fs::path temp = base / "Temp";
    fs::create_directories(temp);
    ASSERT_GT(support::windows_path(temp).size(), c.longer_than);
    fs::path parent = c.in_temp ? temp : fs::path("/");
    fs::path app = reliability::reliability_app(folder, {{"sub/data.txt", "data"}});
    fs::path exe = support::pack_build(app, (c.launcher_inside ? base : folder.path()) / "app.exe");

    RunResult run = folder.run(exe, {.args = {"--print-library", "--exists", "sub\\data.txt", "--exit", "9"},
                                     .temp = temp,
                                     .cwd = folder.path()});
    if (!c.in_temp) {
        EXPECT_EQ(run.exit_code, failure_table[FAILURE_SPEC_EXPANSION].status) << run.describe();
        EXPECT_EQ(run.err, support::quoted_failure_line(FAILURE_SPEC_EXPANSION,
                                                        "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", support::line_end))
            << run.describe();
        EXPECT_EQ(run.out, "") << run.describe();
    } else {
        EXPECT_EQ(run.exit_code, 9u) << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        std::string library = support::probe_value(run.out, "library").value_or("");
        std::string expected_start = support::windows_path(temp) + "\\onefile_";
        EXPECT_EQ(library.substr(0, expected_start.size()), expected_start) << run.describe();
        EXPECT_EQ(support::probe_value(run.out, "exists"), "1") << run.describe();
    }
    EXPECT_TRUE(support::list_folder(temp).empty()) << support::describe_folder(temp);
    for (const auto &left : support::target_folders(parent))
        EXPECT_FALSE(support::is_target_folder_name(left.filename().string(), run.pid)) << left << " stays";
}

std::string long_relative()
{
    std::string relative;
    for (int i = 0; i < 12; i++)
        relative.append(i ? "/" : "").append("a rather long folder ").append(std::to_string(i));
    return relative;
}

const folder_case folder_cases[] = {
    {"BlanksAndUmlauts", "J\u00fcrgen \u00d6 M\u00fcller", 0, true, true},
    {"Cjk", "\u5c71\u7530 \u592a\u90ce", 0, true, true},
    {"LongerThan260", long_relative(), 260, false, false},
};

INSTANTIATE_TEST_SUITE_P(Folders, ReliabilityUnusualFolder, ::testing::ValuesIn(folder_cases),
                         [](const auto &instance) { return std::string(instance.param.name); });

// ---------------------------------------------------------------------------
// The application's own children: the launcher waits for its child alone.
// One that holds a file of the run's folder open for a while makes the
// clean-up retry until it lets go (within the 20 attempts of 100 ms); one
// that runs on after the application holds nothing up.

TEST(ReliabilityGrandchild, HoldingAFileForAWhileDelaysTheRemovalOnly)
{
    TestFolder folder;
    fs::path exe = support::pack_build(reliability::reliability_app(folder), folder / "app.exe");
    std::string hold = support::quote_argument(support::windows_path(support::load_tool())) + " hold {dir}\\held.bin 800";

    auto started = clock_type::now();
    RunResult run =
        folder.run(exe, {.args = {"--start", hold, "--wait-file", "{dir}\\held.bin", "20000", "--exit", "5"}});
    double seconds = seconds_since(started);
    EXPECT_EQ(run.exit_code, 5u) << run.describe();
    EXPECT_EQ(support::probe_value(run.out, "waited"), "1") << run.describe();
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
    EXPECT_GE(seconds, 0.8) << "the removal cannot have succeeded while the file was held";
}

TEST(ReliabilityGrandchild, RunningOnAfterTheApplicationHoldsNothingUp)
{
    TestFolder folder;
    fs::path exe = support::pack_build(reliability::reliability_app(folder), folder / "app.exe");
    fs::path outside = folder / "outside.bin";
    std::string linger = support::quote_argument(support::windows_path(support::load_tool())) + " hold " +
                         support::quote_argument(support::windows_path(outside)) + " 60000";

    // The child's child holds on for a minute (the driver ends it with the
    // run): a parent that waited for it would take that long, one that did
    // not takes seconds, even on a loaded machine.
    auto started = clock_type::now();
    RunResult run = folder.run(exe, {.args = {"--start", linger, "--exit", "6"}, .timeout_ms = 90000});
    double seconds = seconds_since(started);
    EXPECT_EQ(run.exit_code, 6u) << run.describe();
    EXPECT_NE(support::probe_value(run.out, "started"), std::nullopt) << run.describe();
    EXPECT_LT(seconds, 45.0) << "the parent waited for its child's child";
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

// ---------------------------------------------------------------------------
// Deep trees through the real launcher: a payload entry many levels down
// (its folders made above it, deepest first) and a tree that the application
// leaves behind, both removed by the parent's clean-up. Under Wine each call
// on a deep path costs host lookups of all its components, so the everyday
// run goes 300 levels deep; MERVAX_RELIABILITY_FULL takes the entry as deep
// as a 4096-unit path allows under this prefix (about two thousand levels)
// and lets the application's tree go as deep as the system allows. That run
// takes some 13 minutes under Wine, longer than ctest gives a test: start
// the test program itself for it.

const size_t everyday_levels = 300;

// The deepest entry that fits: the target path (its process id taken at
// five digits), a backslash, "deep", the levels and "\f" within 4095 units,
// less what Wine adds when it turns a Z: path into a host path below its
// prefix (scripts/wine-run's), which the host caps at 4095 bytes.
size_t deepest_entry_levels(const fs::path &temp)
{
    size_t host_extra = (fs::absolute(support::wine_prefix()) / "dosdevices" / "z:").string().size() - 2;
    size_t target = support::windows_path(temp).size() + std::string("\\onefile_12345_123456_ABCDEFGHIJK").size();
    size_t room = 4095 - host_extra - target - std::string("\\deep\\f").size();
    return room / 2 + 1;
}

TEST(ReliabilityDeepTree, DeepEntryAndDeepLeftoverAreMadeAndRemoved)
{
    TestFolder folder;
    size_t levels = reliability::full_run() ? deepest_entry_levels(folder.temp()) : everyday_levels;
    std::string relative = "deep";
    for (size_t level = 1; level < levels; level++)
        relative += "\\x";
    relative += "\\f";
    std::vector<pl::Entry> entries{{"reliability_app.dll", support::read_file(reliability::app_dll())},
                                   {relative, "bottom"}};
    fs::path exe = folder.embed_block(pl::block_of(entries));
    std::string leftover_levels = reliability::full_run() ? "0" : std::to_string(everyday_levels);
    printf("an entry %zu levels deep, a leftover tree of %s levels (0: as deep as the system goes)\n", levels,
           leftover_levels.c_str());

    RunResult run = folder.run(exe, {.args = {"--exists", relative, "--deep-tree", leftover_levels, "--exit", "4"},
                                     .timeout_ms = reliability::full_run() ? 1800000 : 120000});
    EXPECT_EQ(run.exit_code, 4u) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(support::probe_value(run.out, "exists"), "1") << run.describe();
    if (!reliability::full_run()) {
        EXPECT_NE(run.out.find("deep_levels=" + leftover_levels + " "), std::string::npos) << run.describe();
    }
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << "the clean-up left the trees";
}

} // namespace
