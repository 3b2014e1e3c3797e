// The exit code of a run: run_code's result through child and parent, a
// crashing child, and the hand-off's failures, each followed by the parent's
// clean-up. The application library's dependencies are looked for beside it
// and in the run's folder only.
#include <regex>

#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_support.h"
#include "tests/support/blocks.h"
#include "tests/support/failure_lines.h"

namespace {

namespace fs = support::fs;

const uint32_t error_mod_not_found = 126;
const uint32_t error_bad_exe_format = 193;

// The library load failure's error number, after checking that the whole
// line is the system's text for it.
uint32_t load_error_code(const support::RunResult &run)
{
    const uint32_t code = support::failure_error_code(FAILURE_LOAD_LIBRARY, run.err);
    if (code == 0)
        return 0;
    EXPECT_EQ(run.err, support::os_error_line(support::failure_text(FAILURE_LOAD_LIBRARY), code));
    return code;
}

} // namespace

// A library's run_code result, and a program's own exit code, are the run's.
TEST(LifecycleExitCodes, RunCodeResultIsTheLaunchersExitCode)
{
    for (lifecycle::AppKind kind : {lifecycle::AppKind::library, lifecycle::AppKind::program}) {
        SCOPED_TRACE(lifecycle::kind_name(kind));
        support::TestFolder folder;
        fs::path exe = lifecycle::pack_probe(folder, kind);
        const struct {
            const char *returned;
            uint32_t exit_code;
        } cases[] = {
            {"0", 0},
            {"1", 1},
            {"2", 2}, // the launcher's own failure code, from the application
            {"255", 255},
            {"256", 256}, // a shell would see 0
            {"-1", 0xFFFFFFFF},
            {"0x7fffffff", 0x7FFFFFFF},
            {"0x80000000", 0x80000000},
            {"0xC0000409", 0xC0000409}, // the abnormal end's status, yet an orderly run
        };
        for (const auto &c : cases) {
            support::RunResult run = folder.run(exe, {.args = {"--out", "ran", "--exit", c.returned}});
            EXPECT_EQ(run.exit_code, c.exit_code) << "run_code returned " << c.returned << "\n" << run.describe();
            EXPECT_EQ(run.out, "ran\n") << c.returned;
            EXPECT_EQ(run.err, "") << c.returned;
            EXPECT_TRUE(support::target_folders(folder.temp()).empty()) << "folder left after " << c.returned;
        }
    }
}

TEST(LifecycleExitCodes, CrashingChildGivesItsStatusAndIsCleanedUp)
{
    for (lifecycle::AppKind kind : {lifecycle::AppKind::library, lifecycle::AppKind::program}) {
        SCOPED_TRACE(lifecycle::kind_name(kind));
        support::TestFolder folder;
        fs::path exe = lifecycle::pack_probe(folder, kind);
        support::RunResult run = folder.run(exe, {.args = {"--out", "before", "--crash", "--out", "after"}});
        EXPECT_EQ(run.exit_code, 0xC0000005u) << run.describe(); // access violation
        EXPECT_EQ(run.out, "before\n");
        EXPECT_TRUE(support::target_folders(folder.temp()).empty());
    }
}

TEST(LifecycleExitCodes, HandOffFailuresEndWithCode2AfterTheCleanUp)
{
    support::TestFolder folder;
    const std::string example = support::windows_build_root() / "examples/app/example_app.dll";
    const struct {
        const char *name;
        std::vector<support::payload::Entry> entries;
        std::string out;       // exact
        uint32_t load_error;   // 0: no library load failure
    } cases[] = {
        {"not a DLL", {{"app.dll", "MZ? not a library at all"}, {"data\\a.txt", "a"}}, "", error_bad_exe_format},
        {"no run_code", {{"noentry.dll", support::read_file(support::fixture_app("noentry"))}},
         support::failure_line(FAILURE_ENTRY_POINT, support::line_end), 0},
        // example_app.dll imports example_helper.dll, which this payload
        // lacks; the copies beside the launcher, in the current folder and on
        // PATH must not be used.
        {"dependency outside the payload", {{"example_app.dll", support::read_file(example)}}, "", error_mod_not_found},
    };
    std::string helper = support::read_file(support::windows_build_root() / "examples/app/example_helper.dll");
    for (const auto &c : cases) {
        fs::create_directories(folder / c.name);
        fs::path exe = folder.embed_block(support::payload::block_of(c.entries), std::string(c.name) + "/app.exe");
        support::write_file(exe.parent_path() / "example_helper.dll", helper);
        std::string beside = support::windows_path(exe.parent_path());
        support::RunResult run = folder.run(
            exe, {.env = {{"PATH", beside + ";C:\\windows\\system32;C:\\windows"}}, .cwd = exe.parent_path()});
        EXPECT_EQ(run.exit_code, 2u) << c.name << "\n" << run.describe();
        EXPECT_EQ(run.out, c.out) << c.name;
        if (c.load_error != 0)
            EXPECT_EQ(load_error_code(run), c.load_error) << c.name << "\n" << run.err;
        else
            EXPECT_EQ(run.err, "") << c.name;
        EXPECT_TRUE(support::target_folders(folder.temp()).empty()) << c.name;
    }
}

// The example application with its helper library and data file: the helper
// is found beside it in the run's folder.
TEST(LifecycleExitCodes, ExampleApplicationRunsFromTheRunsFolder)
{
    support::TestFolder folder;
    fs::path exe = support::pack_build(support::windows_build_root() / "examples/app", folder / "example.exe",
                                   {"--library", "example_app.dll", "-q"});
    support::RunResult run = folder.run(exe, {.args = {"two words", "--exit", "-3"}});
    EXPECT_EQ(run.exit_code, 0xFFFFFFFDu) << run.describe();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.out, match, std::regex(R"(Application library:\r?\n  (.*)\\example_app\.dll)")))
        << run.out;
    const std::string run_folder = match[1];
    EXPECT_TRUE(support::is_target_folder_name(lifecycle::windows_name(run_folder), run.pid)) << run_folder;
    EXPECT_NE(run.out.find("  loaded from " + run_folder + "\\example_helper.dll"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  [1] \"two words\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Greetings from data\\greeting.txt"), std::string::npos) << run.out;
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}
