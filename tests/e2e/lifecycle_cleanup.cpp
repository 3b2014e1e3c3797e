// The parent's clean-up after the child has ended: 20 removal attempts with
// 100 ms pauses; a read-only file inside the folder made writable and
// removed; a file held open elsewhere or a helper's current directory kept,
// with the marker beside it, until the next start's sweep; links inside the
// tree never entered, and never deleted through, also where they replace a
// file that the removal takes by the payload's list.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "tests/e2e/lifecycle_support.h"

namespace fs = support::fs;

// What blocks the removal is held by the application: a file that another
// process keeps open without delete sharing for a while after the child has
// ended, a read-only file, or a helper whose current directory is in the
// folder (the folder's claim is refused, and what is inside goes all the
// same, with the same checks). The other entries go at the first attempt; the
// marker goes last, so that what stays is still proven a run folder and the
// next start of the same launcher removes it once the holder has let go.
TEST(LifecycleCleanup, BlockedRemovalIsRetriedForTwoSecondsThenLeftForTheNextStart)
{
    support::TestFolder folder;
    fs::path exe = lifecycle::pack_lifecycle(folder, "app.exe", {{"data/a.txt", "a"}});
    const std::string tool = support::windows_path(lifecycle::tool_exe());
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> left; // what stays of the folder; empty: removed
    } cases[] = {
        // Released 0.3 s after the child ended: the attempts outlast it.
        {"held 0.3 s", {"--tool", tool, "--hold", "held.bin", "300"}, {}},
        // Released only when the driver ends everything the run started (a
        // minute is the hang guard): all 20 attempts have failed by then.
        {"held until the run ends", {"--tool", tool, "--hold", "held.bin", "60000"},
         {std::string(support::run_marker_name), "held.bin"}},
        {"read-only file", {"--readonly", "data\\ro.txt"}, {}},
        // A helper left running with its current directory in the folder
        // keeps the folder itself, not the application's files in it.
        {"a helper's current directory in the folder", {"--tool", tool, "--helper-in", ".", "60000"},
         {std::string(support::run_marker_name)}},
        {"a helper's current directory below it", {"--tool", tool, "--helper-in", "data", "60000"},
         {std::string(support::run_marker_name), "data/"}},
    };
    for (const auto &c : cases) {
        fs::path temp = folder / c.name;
        fs::create_directories(temp);
        support::RunResult run = folder.run(exe, {.args = c.args, .temp = temp});
        EXPECT_EQ(run.exit_code, 0u) << c.name << "\n" << run.describe();
        EXPECT_EQ(run.out.find("_error="), std::string::npos) << c.name << "\n" << run.out;
        std::vector<fs::path> left = support::target_folders(temp);
        if (c.left.empty()) {
            EXPECT_TRUE(left.empty()) << c.name;
        } else {
            ASSERT_EQ(left.size(), 1u) << c.name;
            EXPECT_EQ(support::list_folder(left[0]), c.left) << c.name;
            // A start while the holder still holds finds the folder proven
            // but not removable, and leaves it; the first one after it let
            // go removes it.
            bool swept = support::wait_until(
                [&] {
                    support::RunResult next = folder.run(exe, {.temp = temp});
                    EXPECT_EQ(next.exit_code, 0u) << c.name << "\n" << next.describe();
                    return support::list_folder(temp).empty();
                },
                std::chrono::seconds(60));
            EXPECT_TRUE(swept) << c.name << ": " << support::describe_folder(temp);
        }
    }
}

// Links in the run's folder that lead out of it: the clean-up leaves what
// they lead to as it was. The application makes a directory link the
// Windows way where this Wine can, which goes as a link; the test adds host
// symbolic links to a folder and to a file, which this Wine opens only as
// their targets: the clean-up finds their final paths outside the folder
// and deletes neither, so they stay, and with them the folder and its
// marker, which the next start's sweep leaves too, silently.
TEST(LifecycleCleanup, LinkInsideTheTreeIsRemovedAsALink)
{
    support::TestFolder folder;
    const support::Tree outside_files = {{"keep.txt", "keep"}, {"deeper/also.txt", "also"}};
    fs::path outside = folder / "outside";
    support::write_tree(outside, outside_files);

    fs::path probe_link = folder.scratch() / "probe-link";
    fs::create_directory_symlink(outside, probe_link);
    auto attributes = lifecycle::attributes(folder, support::windows_path(probe_link));
    const uint32_t directory_link = 0x400 | 0x10; // FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY
    if (!attributes || (*attributes & directory_link) != directory_link)
        GTEST_SKIP() << "this Wine shows a host symbolic link to a folder as attributes "
                     << (attributes ? std::to_string(*attributes) : "none") << ", not as a directory reparse point";

    fs::path exe = lifecycle::pack_lifecycle(folder, "app.exe", {{"data/a.txt", "a"}});
    fs::path ready = folder / "ready", go = folder / "go";
    auto add_host_links = std::async(std::launch::async, [&] {
        if (!support::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)))
            return std::string("the application never got ready");
        std::vector<fs::path> runs = support::target_folders(folder.temp());
        if (runs.size() != 1)
            return "expected one run folder, found " + std::to_string(runs.size());
        fs::create_directory_symlink(outside, runs[0] / "data" / "host-link");
        fs::create_symlink(outside / "keep.txt", runs[0] / "data" / "host-file.txt");
        support::write_file(go, "");
        return std::string();
    });
    support::RunResult run = folder.run(
        exe, {.args = {"--link", "data\\app-link", support::windows_path(outside), "--touch", support::windows_path(ready),
                       "--wait-file", support::windows_path(go), "30000"}});
    ASSERT_EQ(add_host_links.get(), "") << run.describe();
    EXPECT_EQ(support::probe_value(run.out, "waited"), "1") << run.describe();
    EXPECT_EQ(run.exit_code, 0u) << run.describe();
    // Never entered, nor deleted through, whatever became of the links.
    EXPECT_EQ(support::read_tree(outside), outside_files);

    std::vector<fs::path> left = support::target_folders(folder.temp());
    ASSERT_EQ(left.size(), 1u) << "the host's links keep their folder";
    const std::vector<std::string> kept = {std::string(support::run_marker_name), "data/", "data/host-file.txt",
                                           "data/host-link/"};
    EXPECT_EQ(support::list_folder(left[0]), kept) << "everything but the links and the marker goes";

    support::RunResult next = folder.run(exe, {});
    EXPECT_EQ(next.exit_code, 0u) << next.describe();
    EXPECT_EQ(next.err, "") << next.describe();
    ASSERT_EQ(support::target_folders(folder.temp()), left);
    EXPECT_EQ(support::list_folder(left[0]), kept) << "the next start's sweep leaves the folder as it was";
    EXPECT_EQ(support::read_tree(outside), outside_files);
}

// What the run wrote goes by the payload's list (a long list on several
// threads), each directory once its files are gone; what the host changed
// in the meantime is left to the checks of the walk that follows. A listed
// file replaced by a host symbolic link to a file outside is refused by
// both and keeps its folder; a file added to a listed folder, and a listed
// file made read-only, go.
TEST(LifecycleCleanup, ListedEntriesChangedDuringTheRunAreLeftToTheWalk)
{
    support::TestFolder folder;
    const support::Tree outside_files = {{"keep.txt", "keep"}};
    const struct {
        const char *name;
        int files;
    } cases[] = {
        {"a short list", 3},
        {"a list long enough for several threads", 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::Tree tree = {{"data/other/o.txt", "o"}};
        for (int i = 0; i < c.files; i++)
            tree["data/sub/f" + std::to_string(1000 + i) + ".txt"] = std::to_string(i);
        fs::path temp = folder / (std::string("temp ") + std::to_string(c.files));
        fs::create_directories(temp);
        fs::path outside = folder / (std::string("outside ") + std::to_string(c.files));
        support::write_tree(outside, outside_files);
        fs::path exe = lifecycle::pack_lifecycle(folder, "app" + std::to_string(c.files) + ".exe", tree);
        fs::path ready = folder / (c.name + std::string(".ready")), go = folder / (c.name + std::string(".go"));
        auto change = std::async(std::launch::async, [&] {
            if (!support::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(30)))
                return std::string("the application never got ready");
            std::vector<fs::path> runs = support::target_folders(temp);
            if (runs.size() != 1)
                return "expected one run folder, found " + std::to_string(runs.size());
            fs::path data = runs[0] / "data";
            fs::remove(data / "sub" / "f1000.txt");
            fs::create_symlink(outside / "keep.txt", data / "sub" / "f1000.txt");
            fs::permissions(data / "sub" / "f1001.txt", fs::perms::owner_read | fs::perms::group_read);
            support::write_file(data / "other" / "added.txt", "added");
            support::write_file(go, "");
            return std::string();
        });
        support::RunResult run = folder.run(
            exe, {.args = {"--touch", support::windows_path(ready), "--wait-file", support::windows_path(go), "30000"},
                  .temp = temp});
        ASSERT_EQ(change.get(), "") << run.describe();
        EXPECT_EQ(support::probe_value(run.out, "waited"), "1") << run.describe();
        EXPECT_EQ(run.exit_code, 0u) << run.describe();
        EXPECT_EQ(support::read_tree(outside), outside_files);
        std::vector<fs::path> left = support::target_folders(temp);
        ASSERT_EQ(left.size(), 1u) << "the link keeps its folder";
        const std::vector<std::string> kept = {std::string(support::run_marker_name), "data/", "data/sub/",
                                               "data/sub/f1000.txt"};
        EXPECT_EQ(support::list_folder(left[0]), kept) << "everything but the link and the marker goes";
    }
}
