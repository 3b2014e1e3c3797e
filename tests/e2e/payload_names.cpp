// Entry names that would leave the run folder (a step up, a drive, a
// stream, a leading backslash, a device), in crafted blocks embedded into
// real launchers: the parent refuses the block with the header error before
// it makes its folder, whatever the entry's flags and place, so nothing is
// written into TEMP beside the run folder, where nothing would remove it.
#include <gtest/gtest.h>

#include "tests/e2e/payload_common.h"

using namespace support;
using namespace payload_tests;
namespace pl = support::payload;

namespace {

const pl::Entry note{"data\\note.txt", "a note"};

struct NameCase {
    const char *name;
    std::vector<pl::Entry> entries;
};

void PrintTo(const NameCase &c, std::ostream *out) { *out << c.name; }

const NameCase refused_cases[] = {
    {"StepUp", {probe_entry(), {"..\\x.txt", "outside"}, note}},
    {"LibraryStepUp", {{"..\\ro.dll", probe_bytes()}, note}},
    {"StepUpFurtherDown", {probe_entry(), {"data\\..\\..\\up.txt", "outside"}}},
    {"LeadingBackslash", {probe_entry(), {"\\abs.txt", "rooted"}}},
    {"DriveRelative", {probe_entry(), {"C:x.txt", "on drive C"}}},
    {"Stream", {probe_entry(), {"a:s", "a stream"}}},
    {"Device", {probe_entry(), {"aux.txt", "the device"}}},
    {"TrailingBlankStepUp", {probe_entry(), {".. \\x.txt", "outside"}}},
    {"StepUpOnAnIgnoredEntry", {probe_entry(), {"..\\ignored.txt", "outside", PAYLOAD_FLAG_IGNORED}, note}},
    {"StepUpOnTheLastEntry", {probe_entry(), note, {"..\\last.txt", "outside"}}},
};

// The test's folder but the driver's files, which every run adds to.
std::vector<std::string> around(const TestFolder &folder)
{
    std::vector<std::string> names;
    for (const std::string &name : list_folder(folder.path()))
        if (name.rfind("scratch/", 0) != 0)
            names.push_back(name);
    return names;
}

class PayloadNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PayloadNames, LeavingTheFolderIsRefusedBeforeAnythingIsWritten)
{
    const NameCase &c = GetParam();
    TestFolder folder;
    fs::path exe = folder.embed_block(pl::block_of(c.entries));
    ASSERT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
    const std::vector<std::string> around_before = around(folder);

    RunResult run = folder.run(exe, {.args = {"--out", "ran", "--exit", "7"}});
    expect_stdout_failure(run, header_error);
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{}) << "written into TEMP or left behind";
    EXPECT_EQ(around(folder), around_before) << describe_folder(folder.path());
}

INSTANTIATE_TEST_SUITE_P(Names, PayloadNames, ::testing::ValuesIn(refused_cases),
                         [](const auto &instance) { return std::string(instance.param.name); });

// The control: names that stay inside, non-ASCII ones too, are written.
TEST(PayloadNamesInside, AreWrittenAndRun)
{
    TestFolder folder;
    fs::path exe = folder.embed_block(
        pl::block_of({probe_entry(), {"d\xC3\xA9j\xC3\xA0\\\xE6\x97\xA5\xE6\x9C\xAC.txt", "x"}, {"..a\\b..c", "y"}}));
    RunResult run = folder.run(exe, {.args = {"--out", "ran", "--exit", "7"}});
    EXPECT_EQ(run.out, "ran\n") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(run.exit_code, 7u) << run.describe();
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
}

// Before the folder is made, not after: with the run's folder name taken
// already, a launcher that made the folder first would meet the name and
// end with the target-exists refusal on standard error instead.
TEST(PayloadNamesRefused, BeforeTheRunFolderIsMade)
{
    TestFolder folder;
    fs::path block = folder.scratch() / "app.block";
    write_file(block, pl::block_of({probe_entry(), note, {"..\\x.txt", "outside"}}));
    fs::path exe = pack_embed(block, folder / "app.exe", {"--target-spec", "{TEMP}\\fixed_names"});
    fs::create_directories(folder.temp() / "fixed_names");

    RunResult run = folder.run(exe, {.args = {"--exit", "7"}});
    expect_stdout_failure(run, header_error);
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{"fixed_names/"});
}

} // namespace
