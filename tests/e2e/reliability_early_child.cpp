// The child host starts while the parent still writes the payload, and
// waits for the parent's go before it loads anything: the application finds
// the whole payload in place; a walk that fails after the host started ends
// the host first and the run as it always ended; a parent killed before its
// go leaves a host that runs nothing, and a folder that the next start
// removes.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include "diagnostics/failure_table.h"
#include "tests/e2e/reliability_common.h"
#include "tests/support/blocks.h"
#include "tests/support/failure_lines.h"

namespace {

namespace fs = support::fs;
namespace pl = support::payload;

// 12,000 small files keep the walk going for seconds after the host has
// started; a last entry of 4 MiB that compress poorly ends it.
std::vector<pl::Entry> long_walk()
{
    std::vector<pl::Entry> entries = reliability::many_small_files(0, 120);
    std::string last(4u << 20, '\0');
    uint64_t state = 88172645463325252ull;
    for (char &unit : last) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        unit = static_cast<char>(state);
    }
    entries.push_back({"zz\\last.bin", last});
    return entries;
}

support::Tree tree_of(const std::vector<pl::Entry> &entries)
{
    support::Tree tree;
    for (const pl::Entry &entry : entries)
        tree[entry.name] = entry.content;
    return tree;
}

// The run's result without its standard output, which lists thousands of
// files here.
std::string briefly(const support::RunResult &run)
{
    return "exit code " + std::to_string(run.exit_code) + ", standard error: " + run.err;
}

} // namespace

// The host is ready long before the walk ends; what the application lists
// is every entry with its whole content, the last one too.
TEST(ReliabilityEarlyChild, TheApplicationFindsTheWholePayload)
{
    support::TestFolder folder;
    const std::vector<pl::Entry> entries = long_walk();
    const fs::path exe = folder.embed_block(pl::block_of(entries));
    support::RunResult run = folder.run(exe, {.args = {"--list-dir", "--exit", "5"}, .timeout_ms = 240000});
    EXPECT_EQ(run.exit_code, 5u) << briefly(run);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(support::probe_listing(run.out) == support::listing_of(tree_of(entries)))
        << "the application saw another folder than the payload's";
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

// Damage that the walk meets only at its end, when the host has long been
// waiting: the host is ended and gone before the folder's removal, and the
// run says what it always said, with the same exit code, leaving nothing.
TEST(ReliabilityEarlyChild, AWalkThatFailsAfterTheHostStartedEndsItFirst)
{
    const struct {
        const char *name;
        std::function<std::string(const std::vector<pl::Entry> &)> block;
    } cases[] = {
        {"the frame's content checksum does not match",
         [](const std::vector<pl::Entry> &entries) {
             std::string stream = pl::compress(pl::contents_of(entries), {.checksum = true});
             stream.back() = static_cast<char>(stream.back() ^ 0x5a);
             return pl::block(pl::index_of(entries), stream);
         }},
        {"the stream ends within the last entry",
         [](const std::vector<pl::Entry> &entries) {
             std::string contents = pl::contents_of(entries);
             contents.resize(contents.size() - 1000);
             return pl::block(pl::index_of(entries), pl::compress(contents));
         }},
    };
    const std::vector<pl::Entry> entries = long_walk();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder folder;
        const fs::path exe = folder.embed_block(c.block(entries));
        const fs::path touched = folder.scratch() / "ran";
        support::RunResult run = folder.run(
            exe, {.args = {"--touch", support::windows_path(touched), "--exit", "5"}, .timeout_ms = 240000});
        EXPECT_EQ(run.out, support::failure_line(FAILURE_PAYLOAD_DECODE, support::line_end)) << briefly(run);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_code, FAILURE_EXIT_CODE);
        EXPECT_FALSE(fs::exists(touched)) << "the application ran";
        EXPECT_TRUE(reliability::child_pids(exe).empty()) << "the host outlived the run";
        EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
    }
}

// Killed once its host shows, early in the walk: the host never gets its
// go and ends (with the job, or by its own wait on the parent), the
// application never runs, and the next start removes the folder, which no
// process holds any more.
TEST(ReliabilityEarlyChild, AParentKilledBeforeItsGoLeavesAHostThatRunsNothing)
{
    support::TestFolder folder;
    const fs::path exe = folder.embed_block(pl::block_of(long_walk()));
    const fs::path touched = folder.scratch() / "ran";
    const std::string marker = reliability::unique_marker(folder, "killed-before-go");
    support::BackgroundRun run(
        folder, exe,
        {.command_line = support::marked_command_line(marker, {"--touch", support::windows_path(touched),
                                                               "--print-library", "--exit", "5"}),
         .timeout_ms = 240000});
    ASSERT_TRUE(support::wait_until([&] { return run.finished() || !reliability::child_pids(exe).empty(); },
                                    std::chrono::seconds(120)));
    ASSERT_FALSE(run.finished()) << "the run ended before its host showed";
    std::vector<fs::path> targets = support::target_folders(folder.temp());
    ASSERT_EQ(targets.size(), 1u);
    ASSERT_FALSE(fs::exists(targets[0] / "d119")) << "the walk was nearly done before the host showed";
    ASSERT_EQ(support::signal_processes(marker, SIGKILL), 1);
    support::RunResult result = run.wait();

    EXPECT_TRUE(support::wait_until([&] { return reliability::child_pids(exe).empty(); },
                                    reliability::child_end_limit))
        << "the host outlived its parent";
    EXPECT_EQ(support::probe_value(result.out, "library"), std::nullopt) << "the application ran";
    EXPECT_FALSE(fs::exists(touched)) << "the application ran";
    support::RunResult next = folder.run(exe, {.args = {"--exit", "3"}, .timeout_ms = 240000});
    EXPECT_EQ(next.exit_code, 3u) << briefly(next);
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}
