// Program mode: the packed program is the child itself, started from the
// run folder, and shares what a library's host shares with the parent: the
// console of a console launcher, and the job that ends it with the parent.
// Its arguments, exit codes and interruption are the tables of the library
// mode (lifecycle_arguments.cpp, lifecycle_exit_codes.cpp,
// lifecycle_interrupt.cpp), run in both modes.
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_support.h"

namespace {

namespace fs = support::fs;

// Host pids of the processes whose command line holds `text` anywhere.
std::vector<int> host_pids_holding(const std::string &text)
{
    std::vector<int> pids;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::stringstream line;
        line << file.rdbuf();
        if (line.str().find(text) != std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

bool host_process_exists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

} // namespace

// A console launcher made from a console program (the packer gives the
// launcher the program's subsystem) passes its console on: the program is
// attached to the console the parent is attached to.
TEST(LifecycleProgram, ConsoleProgramSharesTheLaunchersConsole)
{
    support::TestFolder folder;
    fs::path exe = lifecycle::pack_probe(folder, lifecycle::AppKind::program);
    support::RunResult run =
        folder.run(exe, {.args = {"--print-env", "MERVAX_ONEFILE_PARENT", "--print-console", "--exit", "0"}});
    ASSERT_EQ(run.exit_code, 0u) << run.describe();
    const std::string parent = support::probe_value(run.out, "env[MERVAX_ONEFILE_PARENT]").value_or("?");
    EXPECT_EQ(parent, std::to_string(run.pid)) << run.describe();
    std::optional<std::string> pids = support::probe_value(run.out, "console_pids");
    if (!pids)
        GTEST_SKIP() << "this Wine gave the console launcher no console to share when started with files as its "
                        "standard handles:\n"
                     << run.describe();
    EXPECT_NE(("," + *pids + ",").find("," + parent + ","), std::string::npos)
        << "the parent is not on the program's console: " << *pids;
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}

// The parent killed outright, with no chance to clean up: the job it bound
// the program to closes with its last handle and takes the program along.
TEST(LifecycleProgram, ParentKilledBySigkillTakesTheProgramAlong)
{
    support::TestFolder folder;
    fs::path exe = lifecycle::pack_probe(folder, lifecycle::AppKind::program, "app.exe", {"--subsystem", "windows"});
    const fs::path ready = folder / "ready";
    const std::string marker = "program-parent-" + folder.path().filename().string();
    support::BackgroundRun run(
        folder, exe,
        {.command_line = support::marked_command_line(marker, {"--touch", support::windows_path(ready), "--sleep",
                                                               "120000", "--out", "finished"}),
         .timeout_ms = 180000});
    ASSERT_TRUE(support::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(60)));
    std::vector<int> parents = support::host_pids_with_command_line(marker);
    // The program's line begins with its own path and holds the ready file.
    std::vector<int> programs;
    for (int pid : host_pids_holding(support::windows_path(ready)))
        if (std::find(parents.begin(), parents.end(), pid) == parents.end())
            programs.push_back(pid);
    ASSERT_EQ(parents.size(), 1u);
    ASSERT_EQ(programs.size(), 1u);
    ASSERT_EQ(kill(parents[0], SIGKILL), 0);
    EXPECT_TRUE(support::wait_until([&] { return !host_process_exists(programs[0]); }, std::chrono::seconds(60)))
        << "the program outlived its parent";
    support::RunResult result = run.wait();
    EXPECT_EQ(result.out.find("finished"), std::string::npos) << result.describe();
}
