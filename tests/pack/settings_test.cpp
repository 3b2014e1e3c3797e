// The build-time settings that the packer writes into the image: each read
// back from the image's own bytes (subsystem field, manifest level) and
// through `list --json`, and the launcher run under Wine with them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <map>

#include "tests/pack/pack_common.h"
#include "tests/support/locations.h"
#include "tests/support/run_output.h"
#include "tests/support/wine.h"

namespace {

using namespace pack_tests;
using json = nlohmann::json;

uint32_t le32(const std::string &b, size_t at)
{
    return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 | (uint32_t)(uint8_t)b[at + 2] << 16 |
           (uint32_t)(uint8_t)b[at + 3] << 24;
}

// The optional header's Subsystem field, read without the packer's code.
unsigned subsystem_field(const std::string &image)
{
    const size_t optional_header = le32(image, 0x3C) + 24;
    return (uint8_t)image[optional_header + 68] | (unsigned)(uint8_t)image[optional_header + 69] << 8;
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
        EXPECT_EQ(manifest_levels(image), std::vector<std::string>{c.level});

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
    // Ctrl+C reaches a Windows process's console handlers under Wine only
    // when Wine gave it a console of its own, which a test started with pipes
    // cannot have; the grace is tested on the launcher's own console handler
    // in the end-to-end interrupt tests.
    printf("skipped: Ctrl+C to a console launcher in a shell (Wine gives a piped shell no console)\n");
}

} // namespace
