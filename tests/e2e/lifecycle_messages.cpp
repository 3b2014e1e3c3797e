// A TEMP that the system refuses to give as a folder, and the messages that
// quote a path or a path spec, seen from outside.
//
// TEMP and TMP come from the driver (the Windows-side parent). Under Wine,
// GetTempPathW gives no folder for a value longer than MAX_PATH (0, error
// 206) nor for one of blanks (0): the run's spec then does not expand, and
// the run ends abnormally with the expansion failure instead of unpacking
// at the root of the current drive.
//
// Paths with characters outside the C locale reach standard error whole, in
// UTF-8 (the driver's files are no console), byte for byte. A failure of a
// launcher without standard handles ends as any other.
#include <gtest/gtest.h>

#include "tests/e2e/payload_common.h"

using namespace support;
using namespace payload_tests;
namespace pl = support::payload;

namespace {

// Host names in UTF-8: "tmp_日本/Jürgen" and "日本".
const std::string japan = "\xE6\x97\xA5\xE6\x9C\xAC";
const std::string juergen = "J\xC3\xBCrgen";

std::string expansion_failure(const std::string &spec)
{
    return quoted_failure_line(FAILURE_SPEC_EXPANSION, spec, line_end);
}

// Entries under the drive root's folders that a run with this pid would
// have made there: "onefile_PID_".
std::vector<std::string> runs_at_the_drive_root(uint32_t pid)
{
    std::vector<std::string> found;
    std::string start = "onefile_" + std::to_string(pid) + "_";
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/", error))
        if (entry.path().filename().string().rfind(start, 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

struct RefusedTemp {
    const char *name;
    std::string (*value)(const TestFolder &);
};

void PrintTo(const RefusedTemp &c, std::ostream *out) { *out << c.name; }

const RefusedTemp refused_temps[] = {
    {"LongerThanMaxPath",
     [](const TestFolder &folder) { return windows_path(folder.temp()) + "\\" + std::string(300, 'l'); }},
    {"Blanks", [](const TestFolder &) { return std::string("   "); }},
};

class LifecycleRefusedTemp : public ::testing::TestWithParam<RefusedTemp> {};

TEST_P(LifecycleRefusedTemp, IsTheExpansionFailureAndNothingAtTheDriveRoot)
{
    const RefusedTemp &c = GetParam();
    TestFolder folder;
    fs::path exe = pack_build(folder.probe_app(), folder / "app.exe", {"--level", "3"});
    fs::create_directories(folder / "cwd");
    std::string temp = c.value(folder);

    // The current folder lies on Z:, whose root is the host's root.
    RunResult run = folder.run(exe, {.args = {"--out", "ran", "--exit", "7"},
                                     .env = {{"TEMP", temp}, {"TMP", temp}},
                                     .cwd = folder / "cwd"});
    EXPECT_EQ(run.err, expansion_failure(DEFAULT_TARGET_SPEC)) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, failure_table[FAILURE_SPEC_EXPANSION].status) << run.describe();
    EXPECT_EQ(runs_at_the_drive_root(run.pid), std::vector<std::string>{});
    EXPECT_EQ(list_folder(folder / "cwd"), std::vector<std::string>{});
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Temps, LifecycleRefusedTemp, ::testing::ValuesIn(refused_temps),
                         [](const auto &instance) { return std::string(instance.param.name); });

// The spec is quoted as the packer wrote it, non-ASCII text included.
TEST(LifecycleMessages, SpecThatDoesNotExpandIsQuotedWhole)
{
    TestFolder folder;
    std::string spec = "{TEMP}\\" + japan + "_{RANDOM}";
    fs::path exe = pack_build(folder.probe_app(), folder / "app.exe", {"--level", "3", "--target-spec", spec});
    RunResult run = folder.run(exe, {.args = {"--exit", "7"}, .env = {{"TEMP", "   "}, {"TMP", "   "}}});
    EXPECT_EQ(run.err, expansion_failure(spec)) << run.describe();
    EXPECT_EQ(run.exit_code, failure_table[FAILURE_SPEC_EXPANSION].status) << run.describe();
}

// TEMP under "tmp_日本\Jürgen", with a target spec without varying keys, so
// that every message is known to the byte beforehand.
class LifecycleNonAsciiTemp : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(temp_); }

    fs::path launcher(const std::vector<pl::Entry> &entries)
    {
        fs::path block = folder_.scratch() / "app.block";
        write_file(block, pl::block_of(entries));
        return pack_embed(block, folder_ / "app.exe", {"--target-spec", "{TEMP}\\fixed_run"});
    }

    RunResult run_it(const fs::path &exe) { return folder_.run(exe, {.args = {"--exit", "7"}, .temp = temp_}); }

    TestFolder folder_;
    fs::path temp_ = folder_.path() / ("tmp_" + japan) / juergen;
    std::string target_ = windows_path(temp_) + "\\fixed_run";
};

TEST_F(LifecycleNonAsciiTemp, FileThatCannotBeOpenedIsNamedWhole)
{
    // "a" is a file, so a\b.txt cannot be opened.
    RunResult run = run_it(launcher({probe_entry(), {"a", "file"}, {"a\\b" + juergen + ".txt", "below a file"}}));
    EXPECT_EQ(run.err, quoted_failure_line(FAILURE_OPEN_FOR_WRITING, target_ + "\\a\\b" + juergen + ".txt", line_end))
        << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(list_folder(temp_), std::vector<std::string>{});
}

TEST_F(LifecycleNonAsciiTemp, TargetThatExistsIsNamedWhole)
{
    fs::create_directories(temp_ / "fixed_run");
    RunResult run = run_it(launcher({probe_entry(), {"data\\note.txt", "a note"}}));
    EXPECT_EQ(run.err, quoted_failure_line(FAILURE_TARGET_EXISTS, target_, line_end)) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(list_folder(temp_), std::vector<std::string>{"fixed_run/"});
}

// A launcher started without standard handles, as Explorer starts one,
// also shows its failure's line in a message box, with user32 loaded for it
// from the system folder. Wine without a display shows none (the call fails
// at once); the run ends with the failure's status all the same.
TEST_F(LifecycleNonAsciiTemp, FailureWithoutStandardHandlesEndsAsItSays)
{
    if (getenv("DISPLAY") != nullptr || getenv("WAYLAND_DISPLAY") != nullptr)
        GTEST_SKIP() << "a display is present: Wine would show the box and wait for a click";
    fs::create_directories(temp_ / "fixed_run");
    const fs::path exe = launcher({probe_entry(), {"data\\note.txt", "a note"}});
    RunResult run = folder_.run(exe, {.args = {"--exit", "7"}, .temp = temp_, .no_std_handles = true});
    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, failure_table[FAILURE_TARGET_EXISTS].status) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(list_folder(temp_), std::vector<std::string>{"fixed_run/"});
}

// The run folder's parent is a file: the folder cannot be made, and the
// message names the folder whole and keeps the system's text.
TEST_F(LifecycleNonAsciiTemp, FolderThatCannotBeMadeIsNamedWholeWithTheSystemsText)
{
    fs::remove_all(temp_);
    write_file(temp_, "a file where TEMP should be a folder");
    RunResult run = run_it(launcher({probe_entry()}));
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    const std::string message = quoted_failure_message(FAILURE_TARGET_NOT_CREATED, target_);
    const uint32_t code = failure_error_code(message, run.err);
    ASSERT_NE(code, 0u) << run.describe();
    EXPECT_EQ(run.err, os_error_line(message, code)) << run.describe();
    EXPECT_EQ(read_file(temp_), "a file where TEMP should be a folder");
}

} // namespace
