// A real Ctrl+C at the stages that the lifecycle tests' interruption of a
// waiting parent (LifecycleInterrupt) does not reach: while the process is
// still starting, before its handler is registered; while a large payload
// is being extracted; and while the clean-up retries the removal after the
// child has ended. Under Wine, SIGINT to the parent's unix process reaches
// its console handlers as CTRL_C_EVENT; the parent's host process is told
// from the child's by a marker as its argument 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <thread>

#include "diagnostics/failure_table.h"
#include "tests/e2e/reliability_common.h"
#include "tests/support/blocks.h"

namespace {

namespace fs = support::fs;
namespace pl = support::payload;
using support::RunResult;
using support::TestFolder;
using support::BackgroundRun;
using reliability::clock_type;
using reliability::seconds_between;

// Statuses of a process that did not end in order.
bool crashed(uint32_t status)
{
    return status == 0xC0000005u || status == 0xC0000409u || status == 0xC00000FDu || status == 0xC0000374u;
}

fs::path many_small_files(const TestFolder &folder, int first, int count)
{
    return folder.embed_block(pl::block_of(reliability::many_small_files(first, count)));
}

// A run of the application's --print-library --exit 3, marked for
// support::signal_processes.
support::RunOptions marked_run(const std::string &marker, int timeout_ms)
{
    return {.command_line = support::marked_command_line(marker, {"--print-library", "--exit", "3"}),
            .timeout_ms = timeout_ms};
}

// Sends SIGINT to the marked run once its one run folder is `ready`, while
// it is still extracting; what went wrong instead, or "".
std::string interrupt_extraction(const TestFolder &folder, const BackgroundRun &run, const std::string &marker,
                                 const std::function<bool(const fs::path &)> &ready, std::chrono::seconds limit)
{
    if (!support::wait_until(
            [&] {
                auto targets = support::target_folders(folder.temp());
                return run.finished() || (targets.size() == 1 && ready(targets[0]));
            },
            limit))
        return "the run folder never got ready";
    if (run.finished())
        return "the extraction ended before it could be interrupted";
    if (support::signal_processes(marker, SIGINT) != 1)
        return "no one process to signal";
    return "";
}

// A run that the handler ended during its extraction: as interrupted,
// without a word and without the application, and nothing stays.
void expect_ended_as_interrupted(const TestFolder &folder, const RunResult &result)
{
    EXPECT_FALSE(result.timed_out) << result.describe();
    EXPECT_EQ(result.exit_code, TERMINATED_CHILD_STATUS) << result.describe();
    EXPECT_EQ(support::probe_value(result.out, "library"), std::nullopt) << "the application ran\n" << result.describe();
    EXPECT_EQ(result.err, "") << result.describe();
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

// Signalled from the moment the process shows until it ends: Wine's own
// start-up takes tens of milliseconds, the launcher's steps before its
// handler is registered about a millisecond, so the system's default
// handling mostly ends the process before the launcher has made anything.
// On a loaded machine a signal may first reach the launcher's handler,
// registered before anything is made: the run then ends as interrupted.
// Either way nothing of the application runs and nothing stays.
TEST(ReliabilityInterrupt, DuringStartUpTheSystemEndsTheRunBeforeAnythingIsMade)
{
    TestFolder folder;
    uint32_t ctrl_c = reliability::ctrl_c_status();
    fs::path exe = support::pack_build(reliability::reliability_app(folder), folder / "app.exe");
    std::string marker = reliability::unique_marker(folder, "start-up");

    BackgroundRun run(folder, exe,
                      {.command_line = support::marked_command_line(marker, {"--print-library", "--exit", "3"}),
                       .timeout_ms = 30000});
    ASSERT_TRUE(support::wait_until([&] { return support::signal_processes(marker, SIGINT) > 0 || run.finished(); },
                                        std::chrono::seconds(30)));
    auto first_signal = clock_type::now();
    while (!run.finished()) {
        support::signal_processes(marker, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    RunResult result = run.wait();

    EXPECT_TRUE(result.exit_code == ctrl_c || result.exit_code == TERMINATED_CHILD_STATUS) << result.describe();
    EXPECT_EQ(result.out, "") << "the application ran\n" << result.describe();
    EXPECT_EQ(result.err, "") << result.describe();
    // The system ends it at the first signal that finds its handlers; the
    // bound leaves a loaded machine its margin and stays below the timeout.
    EXPECT_LT(seconds_between(first_signal, run.ended_at()), 20.0);
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

// Thousands of small files keep the extraction going for seconds. The
// handler marks the run as interrupted and waits until the main thread has
// stopped between two pieces before it removes the folder: the application
// never runs, nothing stays, and the handler ends the run as interrupted.
// Also with 6 MiB after the small files, which the walk decodes on a thread
// of its own, far ahead of the writes when the signal comes.
TEST(ReliabilityInterrupt, DuringExtractionTheApplicationNeverRuns)
{
    const struct {
        const char *name;
        size_t large_bytes; // of a last entry after the small files
    } cases[] = {
        {"small files, decoded on the walk's thread", 0},
        {"small files then 6 MiB, decoded on a thread of its own", 6u << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        std::string marker = reliability::unique_marker(folder, "extraction");
        std::vector<pl::Entry> entries = reliability::many_small_files(0, 120);
        if (c.large_bytes != 0)
            entries.push_back({"zz\\large.bin", std::string(c.large_bytes, 'l')});
        BackgroundRun run(folder, folder.embed_block(pl::block_of(entries)), marked_run(marker, 120000));
        // Signalled once the library and a few folders are there.
        ASSERT_EQ(interrupt_extraction(folder, run, marker, [](const fs::path &target) {
                      return support::list_folder(target).size() >= 4;
                  }, std::chrono::seconds(60)), "");
        auto signalled = clock_type::now();
        RunResult result = run.wait();

        EXPECT_FALSE(result.timed_out) << result.describe();
        EXPECT_FALSE(crashed(result.exit_code)) << result.describe();
        EXPECT_EQ(result.exit_code, TERMINATED_CHILD_STATUS) << result.describe();
        EXPECT_EQ(support::probe_value(result.out, "library"), std::nullopt)
            << "the application ran\n" << result.describe();
        EXPECT_LT(seconds_between(signalled, run.ended_at()), 60.0);
        EXPECT_EQ(support::list_folder(folder.temp()), std::vector<std::string>{}) << "the interrupted run left files";
        printf("exit code 0x%08x, standard error: %s\n", result.exit_code, result.err.c_str());
    }
}

// The child host starts before the walk and waits for the go: signalled
// once the host shows, early in the walk, the handler ends the waiting host
// (it ran nothing of the application) before it removes the folder; the run
// ends as interrupted, and no process and no file stays.
TEST(ReliabilityInterrupt, DuringExtractionTheWaitingHostEndsWithTheRun)
{
    TestFolder folder;
    const std::string marker = reliability::unique_marker(folder, "waiting-host");
    const fs::path exe = many_small_files(folder, 0, 120);
    BackgroundRun run(folder, exe, marked_run(marker, 120000));
    ASSERT_EQ(interrupt_extraction(folder, run, marker, [&](const fs::path &target) {
                  return !reliability::child_pids(exe).empty() && !fs::exists(target / "d119");
              }, std::chrono::seconds(60)), "");
    RunResult result = run.wait();

    expect_ended_as_interrupted(folder, result);
    EXPECT_TRUE(reliability::child_pids(exe).empty()) << "the host outlived the run";
}

// Signalled once 20,000 of 25,000 files are out, before the child host got
// its go: the handler ends the host and removes the files for many seconds
// while the main thread, which sees the interruption where it would give
// the go, leaves the run's end to it; the handler ends the run as
// interrupted, never as a success, once everything is gone.
TEST(ReliabilityInterrupt, BeforeTheChildStartsTheRunEndsAsInterrupted)
{
    TestFolder folder;
    const fs::path exe = many_small_files(folder, 1000, 250);
    const std::string marker = reliability::unique_marker(folder, "before-the-child");
    BackgroundRun run(folder, exe, marked_run(marker, 240000));
    // Entries come out in the index's order: with folder d1200, 20,000 files are out.
    ASSERT_EQ(interrupt_extraction(folder, run, marker, [](const fs::path &target) {
                  return fs::exists(target / "d1200");
              }, std::chrono::seconds(180)), "");
    RunResult result = run.wait();

    expect_ended_as_interrupted(folder, result);
    RunResult next = folder.run(exe, {.args = {"--exit", "3"}, .timeout_ms = 240000});
    EXPECT_EQ(next.exit_code, 3u) << next.describe();
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

// The child has ended and the main thread's clean-up retries the removal,
// because the application's own child holds a file until the test lets it
// go; the handler waits for that clean-up to end rather than racing it, then
// finds the folder gone and ends the run with the child's code, which was
// known before the event.
TEST(ReliabilityInterrupt, DuringTheCleanUpBothRemovalsEndInARemovedFolder)
{
    TestFolder folder;
    fs::path exe = support::pack_build(reliability::reliability_app(folder), folder / "app.exe");
    std::string marker = reliability::unique_marker(folder, "clean-up");
    fs::path release = folder.scratch() / "release";
    std::string hold = support::quote_argument(support::windows_path(support::load_tool())) +
                       " hold {dir}\\held.bin 120000 " + support::quote_argument(support::windows_path(release));

    BackgroundRun run(folder, exe,
                      {.command_line = support::marked_command_line(
                           marker, {"--start", hold, "--wait-file", "{dir}\\held.bin", "20000", "--exit", "5"}),
                       .timeout_ms = 180000});
    // The application ends as soon as it sees the file held; once its
    // process is gone, the parent's clean-up has begun and meets the file.
    ASSERT_TRUE(support::wait_until(
        [&] {
            auto targets = support::target_folders(folder.temp());
            return run.finished() || (targets.size() == 1 && fs::exists(targets[0] / "held.bin") &&
                                      reliability::child_pids(exe).empty());
        },
        std::chrono::seconds(120)));
    ASSERT_FALSE(run.finished()) << "the clean-up ended before it could be interrupted";
    ASSERT_EQ(support::signal_processes(marker, SIGINT), 1);
    support::write_file(release, "");
    RunResult result = run.wait();

    EXPECT_FALSE(crashed(result.exit_code)) << result.describe();
    EXPECT_EQ(result.exit_code, 5u) << result.describe();
    EXPECT_EQ(support::probe_value(result.out, "waited"), "1") << result.describe();
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

} // namespace
