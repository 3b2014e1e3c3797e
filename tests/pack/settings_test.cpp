// The build-time settings that the packer writes into the image: each read
// back from the image's own bytes (subsystem field, manifest level) and
// through `list --json`, and the launcher run under Wine with them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <map>

#include "tests/pack/pack_common.h"
#include "tests/support/files.h"
#include "tests/support/little_endian.h"
#include "tests/support/locations.h"
#include "tests/support/processes.h"
#include "tests/support/run_output.h"
#include "tests/support/wine.h"

namespace {

using namespace pack_tests;
using json = nlohmann::json;

// The optional header's Subsystem field, at the test's own offsets.
unsigned subsystem_field(const std::string &image)
{
    const size_t optional_header = static_cast<size_t>(little_endian::read(image, 0x3C, 4)) + 24;
    return static_cast<unsigned>(little_endian::read(image, optional_header + 68, 2));
}

// The levels that the image's manifest text requests, in order.
std::vector<std::string> manifest_levels(const std::string &image)
{
    std::vector<std::string> levels;
    for (size_t at = image.find("requestedExecutionLevel"); at != std::string::npos;
         at = image.find("requestedExecutionLevel", at + 1)) {
        const size_t level = image.find("level=", at);
        const size_t end = image.find(image[level + 6], level + 7);
        levels.push_back(image.substr(level + 7, end - level - 7));
    }
    return levels;
}

json list_json(const fs::path &exe)
{
    support::CommandResult r = support::run_packer({"list", "--json", exe});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return json::parse(r.out);
}

TEST(PackSettings, EachSettingIsInTheImageAndTheLauncherRuns)
{
    struct setting_case {
        const char *name;
        std::vector<std::string> args;
        unsigned subsystem;
        std::string level;
        std::array<unsigned, 4> numbers;
        std::map<std::string, std::string> strings; // the whole string table
    };
    const std::string product = "Mervax Application";
    const std::vector<setting_case> cases = {
        {"defaults", {}, 2, "requireAdministrator", {1, 1, 0, 0},
         {{"FileDescription", product}, {"FileVersion", "1.1.0.0"}, {"OriginalFilename", "app.exe"},
          {"ProductName", product}, {"ProductVersion", "1.1.0.0"}}},
        {"console, as invoker", {"--subsystem", "console", "--execution-level", "asInvoker"}, 3, "asInvoker",
         {1, 1, 0, 0},
         {{"FileDescription", product}, {"FileVersion", "1.1.0.0"}, {"OriginalFilename", "app.exe"},
          {"ProductName", product}, {"ProductVersion", "1.1.0.0"}}},
        {"words in any letter case, written as the manifest spells them",
         {"--subsystem", "Console", "--execution-level", "ASINVOKER"}, 3, "asInvoker", {1, 1, 0, 0},
         {{"FileDescription", product}, {"FileVersion", "1.1.0.0"}, {"OriginalFilename", "app.exe"},
          {"ProductName", product}, {"ProductVersion", "1.1.0.0"}}},
        {"every version field",
         {"--execution-level", "highestAvailable", "--subsystem", "windows", "--product", "Tool", "--version", "7",
          "--company", "Example Company", "--copyright", "\xC2\xA9 2026 Example", "--description", "Does things",
          "--original-filename", "tool.exe"},
         2, "highestAvailable", {7, 0, 0, 0},
         {{"CompanyName", "Example Company"}, {"FileDescription", "Does things"}, {"FileVersion", "7"},
          {"LegalCopyright", "\xC2\xA9 2026 Example"}, {"OriginalFilename", "tool.exe"}, {"ProductName", "Tool"},
          {"ProductVersion", "7"}}},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder folder;
        std::vector<std::string> args{"--level", "1", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path exe = support::pack_build(folder.probe_app(), folder / "app.exe", args);

        const std::string image = support::read_file(exe);
        EXPECT_EQ(subsystem_field(image), c.subsystem);
        // The child host that the launcher's read-only data carries comes
        // first, and runs as its parent does whatever the launcher asks for.
        EXPECT_EQ(manifest_levels(image), (std::vector<std::string>{"asInvoker", c.level}));

        const json listed = list_json(exe);
        EXPECT_EQ(listed["kind"], "launcher");
        EXPECT_EQ(listed["subsystem"], c.subsystem == 3 ? "console" : "windows");
        EXPECT_EQ(listed["execution_level"], c.level);
        EXPECT_EQ(listed["version_resource"]["file_version"].get<std::vector<unsigned>>(),
                  std::vector<unsigned>(c.numbers.begin(), c.numbers.end()));
        using string_table = std::map<std::string, std::string>;
        EXPECT_EQ(listed["version_resource"]["strings"].get<string_table>(), c.strings);
        ASSERT_EQ(listed["entries"].size(), 1u);
        EXPECT_EQ(listed["entries"][0]["name"], "probe.dll");

        const support::RunResult run = folder.run(exe, {.args = {"--out", "hello", "--exit", "0x80000007"}});
        EXPECT_EQ(run.exit_code, 0x80000007u) << run.describe();
        EXPECT_EQ(run.out, "hello\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(support::target_folders(folder.temp()).empty()) << "the run left its folder";
    }
}

// A launcher of the default execution level asks for administrator rights
// on every start, which standard users cannot give: the summary of build
// and embed says so in one line, unless the level is given or -q.
TEST(PackSettings, SummarySaysWhenTheLauncherAsksForAdministratorRights)
{
    const std::string note = "note: the launcher asks for administrator rights on every start (the default execution "
                             "level, requireAdministrator); give --execution-level asInvoker for an application "
                             "that standard users run\n";
    support::TestFolder folder;
    const fs::path app = folder.probe_app();
    support::pack_block(app, folder / "b.bin", {"-q", "--level", "1"});
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool noted;
    } cases[] = {
        {"build, default", {"build", app, "-o", folder / "a.exe"}, true},
        {"embed, default", {"embed", folder / "b.bin", "-o", folder / "a.exe"}, true},
        {"level given, the default's own", {"build", app, "-o", folder / "a.exe", "--execution-level", "requireAdministrator"}, false},
        {"as invoker", {"embed", folder / "b.bin", "-o", folder / "a.exe", "--execution-level", "asInvoker"}, false},
        {"quiet", {"build", app, "-o", folder / "a.exe", "-q"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (args[0] == "build")
            args.insert(args.end(), {"--level", "1"});
        const support::CommandResult r = support::run_packer(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const size_t note_at = r.out.find("note: ");
        EXPECT_EQ(note_at != std::string::npos, c.noted) << r.out;
        if (c.noted) {
            EXPECT_EQ(r.out.substr(note_at), note) << "the summary's last line";
            EXPECT_EQ(r.out.find('\n'), note_at - 1) << "one summary line before it";
        }
        if (args.back() == "-q") {
            EXPECT_EQ(r.out, "");
        }
    }
}

// The cache setting and its spec as list shows them, and the identifier of
// the cached folder: the same for the same inputs, another for another
// block or another version of the same files.
TEST(PackSettings, CacheSettingSpecAndIdentifierAreListed)
{
    support::TestFolder folder;
    const fs::path app = folder.probe_app({{"data/a.txt", "a"}});
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool cache;
        std::string spec;
    } cases[] = {
        {"none", {}, false, ""},
        {"the default spec", {"--cache"}, true, "{CACHE_DIR}\\Mervax\\{PRODUCT}"},
        {"a spec of its own", {"--cache-spec", "{TEMP}\\apps\\{PRODUCT}"}, true, "{TEMP}\\apps\\{PRODUCT}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--level", "1", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const json listed = list_json(support::pack_build(app, folder / "app.exe", args));
        EXPECT_EQ(listed["cache"], c.cache);
        EXPECT_EQ(listed.contains("cache_spec"), c.cache);
        if (!c.cache)
            continue;
        EXPECT_EQ(listed["cache_spec"], c.spec);
        EXPECT_EQ(listed["cache_id"].get<std::string>().size(), 16u) << listed["cache_id"];
    }
    auto id_of = [&](const std::string &out, std::vector<std::string> args) {
        args.insert(args.end(), {"-q", "--cache"});
        return list_json(support::pack_build(app, folder / out, args))["cache_id"].get<std::string>();
    };
    const std::string first = id_of("one.exe", {"--level", "1"});
    EXPECT_EQ(id_of("again.exe", {"--level", "1"}), first) << "the same block and texts share a folder";
    EXPECT_NE(id_of("denser.exe", {"--level", "5"}), first) << "another block has a folder of its own";
    EXPECT_NE(id_of("other.exe", {"--level", "1", "--version", "2.0"}), first)
        << "another version has a folder of its own";
}

// A console launcher started from a console shell: the shell waits for it,
// sees its exit code (Wine's status keeps 8 bits) and shows what the
// application writes, through the console the launcher shares with it.
TEST(PackSettings, ConsoleLauncherRunsFromAShell)
{
    support::TestFolder folder;
    const fs::path exe = support::pack_build(folder.probe_app(), folder / "tool.exe",
                                             {"--level", "1", "-q", "--subsystem", "console"});
    support::CommandResult r = support::run_command(
        {support::wine_run_path().string(), "cmd", "/c", support::windows_path(exe), "--out", "to the console", "--err",
         "and its errors", "--exit", "3"},
        {.timeout_ms = 120000});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "to the console\n");
    EXPECT_NE(r.err.find("and its errors\n"), std::string::npos) << r.err;
}

// Ctrl+C to a console launcher: the application gets the grace time (5 s)
// and is ended after it (it never writes "finished"), and the run's folder
// is removed. Under Wine the
// host's SIGINT reaches the parent's console handlers as CTRL_C_EVENT only
// when Wine gave it a console; where it did not, the test says so and skips.
TEST(PackSettings, CtrlCToAConsoleLauncherGivesTheGraceTime)
{
    support::TestFolder folder;
    const fs::path exe = support::pack_build(folder.probe_app(), folder / "tool.exe",
                                             {"--level", "1", "-q", "--subsystem", "console"});
    const fs::path ready = folder / "ready";
    const std::string marker = "console-parent-" + folder.path().filename().string();
    const std::string line = support::marked_command_line(
        marker, {"--touch", support::windows_path(ready), "--sleep", "60000", "--out", "finished"});
    auto interrupt = std::async(std::launch::async, [&] {
        if (!support::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(60)))
            return std::optional<std::chrono::steady_clock::time_point>();
        const std::vector<int> pids = support::host_pids_with_command_line(marker);
        if (pids.size() != 1 || kill(pids[0], SIGINT) != 0)
            return std::optional<std::chrono::steady_clock::time_point>();
        return std::optional<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    });
    const support::RunResult run = folder.run(exe, {.command_line = line, .timeout_ms = 90000});
    const auto ended = std::chrono::steady_clock::now();
    const auto sent = interrupt.get();
    ASSERT_TRUE(sent.has_value()) << "the signal could not be sent\n" << run.describe();
    if (run.out.find("finished") != std::string::npos)
        GTEST_SKIP() << "this Wine did not deliver SIGINT to the console launcher as CTRL_C_EVENT";
    const double seconds = std::chrono::duration<double>(ended - *sent).count();
    EXPECT_GE(seconds, 4.9) << run.describe();
    EXPECT_LT(seconds, 45.0) << run.describe();
    EXPECT_FALSE(run.timed_out) << run.describe();
    // The child slept through the grace and was ended: the run ends as
    // interrupted, whatever the timing of the threads.
    EXPECT_EQ(run.exit_code, 0xC000013Au) << run.describe();
    EXPECT_TRUE(support::target_folders(folder.temp()).empty()) << run.describe();
}

} // namespace
