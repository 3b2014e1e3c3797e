// A real Ctrl+C to a parent that waits for its child: the console handler
// gives the child 5 seconds, ends it if it is still running, and removes the
// run's folder (of a cached run, its own host in the kept folder). Under
// Wine, SIGINT to the parent's unix process reaches its console handlers as
// CTRL_C_EVENT.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_support.h"

namespace {

namespace fs = support::fs;
using clock_type = std::chrono::steady_clock;

struct interruption {
    std::string problem; // empty when the signal went out
    clock_type::time_point sent_at;
};

// Waits until the application has touched `ready`, then sends SIGINT to the
// one host process whose command line begins with `marker`: the parent
// (the child's command line begins with the module path); then makes `go`,
// if given, for an application that ends once it is there.
interruption interrupt_when_ready(const fs::path &ready, const std::string &marker, const fs::path &go)
{
    interruption result;
    if (!support::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(60))) {
        result.problem = "the application never got ready";
        return result;
    }
    std::vector<int> pids = support::host_pids_with_command_line(marker);
    if (pids.size() != 1) {
        result.problem = "expected one host process for the parent, found " + std::to_string(pids.size());
        return result;
    }
    if (kill(pids[0], SIGINT) != 0) {
        result.problem = "kill failed";
        return result;
    }
    result.sent_at = clock_type::now();
    if (!go.empty())
        support::write_file(go, "");
    return result;
}

} // namespace

// The child's own exit status is watched from outside (a watcher process
// holds a file in the run's folder until it has written it down, so the
// clean-up cannot end before), and the parent ends with it: the child's own
// code when it ended in its grace time, the interruption's status when it
// was ended. The child is the library's host or the packed program (a
// program that handles the event and ends, and one that does not).
TEST(LifecycleInterrupt, CtrlCWhileTheParentWaitsForItsChild)
{
    support::TestFolder folder;
    fs::path library_exe = lifecycle::pack_lifecycle(folder);
    fs::path program_app = folder / "program-app";
    support::write_tree(program_app,
                        {{"lifecycle_program.exe", support::read_file(support::fixture_tool("lifecycle_program"))}});
    fs::path program_exe = support::pack_build(program_app, folder / "program.exe",
                                               {"--program", "lifecycle_program.exe", "--subsystem", "windows", "-q"});
    // With the cache, whose folder the interrupted run keeps.
    fs::path cached_exe = support::pack_build(lifecycle::lifecycle_app(folder, "app-cached", {}), folder / "cached.exe",
                                              {"--library", "lifecycle.dll", "-q", "--cache-spec", "{TEMP}\\cache"});
    // The child that ends within the grace ends once the signal is out (it
    // waits for a file that the test makes then), the other would sleep on.
    const struct {
        const char *name;
        const fs::path &exe;
        uint32_t child_status;
        bool finishes;
        bool cached = false;
        bool warm = false; // a cached run whose folder an earlier run made
    } cases[] = {
        {"library, still running after the grace", library_exe, 0xC000013A, false},
        {"library, ending within the grace", library_exe, 7, true},
        {"program, still running after the grace", program_exe, 0xC000013A, false},
        {"program, ending within the grace", program_exe, 7, true},
        {"library with the cache, still running after the grace", cached_exe, 0xC000013A, false, true},
        {"library with the cache, ending within the grace", cached_exe, 7, true, true},
        {"library with the cache, a warm start still running after the grace", cached_exe, 0xC000013A, false, true,
         true},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        fs::path temp = folder / ("temp-" + std::to_string(i));
        fs::create_directories(temp);
        if (c.warm) {
            support::RunResult earlier = folder.run(c.exe, {.args = {"--exit", "3"}, .temp = temp});
            ASSERT_EQ(earlier.exit_code, 3u) << c.name << "\n" << earlier.describe();
        }
        fs::path ready = folder / ("ready-" + std::to_string(i));
        fs::path status = folder / ("status-" + std::to_string(i) + ".txt");
        fs::path go = c.finishes ? folder / ("go-" + std::to_string(i)) : fs::path();
        std::string marker = "lifecycle-parent-" + folder.path().filename().string() + "-" + std::to_string(i);
        std::vector<std::string> args = {
            "--tool",  support::windows_path(lifecycle::tool_exe()), "--watch", "watch.lock", support::windows_path(status),
            "--touch", support::windows_path(ready)};
        // A cached run removes nothing, so nothing holds its end until the
        // watcher, which the job ends with it, has written: its own exit
        // code is what shows the child's.
        if (c.cached)
            args.erase(args.begin() + 2, args.begin() + 5);
        if (c.finishes)
            args.insert(args.end(), {"--wait-file", support::windows_path(go), "60000"});
        else
            args.insert(args.end(), {"--sleep", "60000"});
        args.insert(args.end(), {"--out", "finished", "--exit", "7"});
        std::string command_line = support::marked_command_line(marker, args);

        auto signal = std::async(std::launch::async, interrupt_when_ready, ready, marker, go);
        support::RunResult run = folder.run(c.exe, {.command_line = command_line, .temp = temp, .timeout_ms = 90000});
        clock_type::time_point ended_at = clock_type::now();
        interruption sent = signal.get();
        ASSERT_EQ(sent.problem, "") << c.name << "\n" << run.describe();
        double seconds = std::chrono::duration<double>(ended_at - sent.sent_at).count();
        if (!c.finishes && run.out.find("finished") != std::string::npos)
            GTEST_SKIP() << "this Wine did not deliver SIGINT to the parent as CTRL_C_EVENT: the run went on for "
                         << seconds << " s after the signal";

        EXPECT_EQ(run.out.find("_error="), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_EQ(run.out.find("finished") != std::string::npos, c.finishes) << c.name << "\n" << run.describe();
        std::string watched = fs::exists(status) ? support::read_file(status) : "no status written";
        char expected[32];
        snprintf(expected, sizeof expected, "exit=0x%08x\n", c.child_status);
        if (!c.cached) {
            EXPECT_EQ(watched, expected) << c.name;
        }
        EXPECT_EQ(run.exit_code, c.child_status) << c.name << "\n" << run.describe();
        if (!c.finishes) {
            // The grace was given in full, and the child was not left to
            // sleep on: it would have slept a minute, and the grace and the
            // clean-up take seconds, even on a loaded machine.
            EXPECT_GE(seconds, 4.9) << c.name;
            EXPECT_LT(seconds, 45.0) << c.name;
        }
        EXPECT_TRUE(support::target_folders(temp).empty()) << c.name << "\n" << run.describe();
        if (c.cached) {
            // "<16 hex digits>/" first: the cached folder stays.
            const std::vector<std::string> kept = support::list_folder(temp / "cache");
            EXPECT_TRUE(!kept.empty() && kept.front().size() == 17 && kept.front().back() == '/')
                << c.name << ": the cached folder stays\n" << support::describe_folder(temp / "cache");
            // The clean-up of the interrupted run removes the run's own host.
            if (!kept.empty()) {
                EXPECT_EQ(support::cached_hosts_in(temp / "cache" / kept.front()), std::vector<std::string>{})
                    << c.name << "\n" << support::describe_folder(temp / "cache");
            }
        }
    }
}
