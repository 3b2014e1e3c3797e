// Launchers packed with the cache, run under Wine: the second start uses the
// first one's folder, every change to the folder is repaired before the
// application runs, concurrent first starts end with one folder, a first
// start killed while it unpacks or stopped by a full disk leaves nothing the
// next start keeps, a second version removes the first's folder once no run
// holds it, two applications of one product keep their own folders, and a
// run that fails once its host is written leaves no host.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <regex>

#include "tests/support/failure_lines.h"
#include "tests/support/locations.h"
#include "tests/support/processes.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = support::fs;
using support::BackgroundRun;
using support::RunResult;
using support::TestFolder;
using support::Tree;

const char cache_spec[] = "{TEMP}\\cache";

fs::path cache_root(const TestFolder &folder)
{
    return folder.temp() / "cache";
}

// The names directly in the cache's folder, sorted.
std::vector<std::string> cached_names(const TestFolder &folder)
{
    std::vector<std::string> names;
    if (!fs::exists(cache_root(folder)))
        return names;
    for (const auto &entry : fs::directory_iterator(cache_root(folder)))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_cache_id(const std::string &name)
{
    return std::regex_match(name, std::regex("[0-9a-f]{16}"));
}

// The application's own files as its --list-dir shows them: the tree and
// the probe library beside it.
std::map<std::string, std::string> expected_listing(const Tree &files)
{
    Tree all = files;
    all["probe.dll"] = support::read_file(support::probe_dll());
    return support::listing_of(all);
}

fs::path pack_cached(const TestFolder &folder, const Tree &files, const std::string &name,
                     std::vector<std::string> extra = {})
{
    fs::path app = folder.probe_app(files, name);
    // Level 1 is enough for what a test packs, and fast.
    std::vector<std::string> options = {"--cache-spec", cache_spec, "--level", "1"};
    options.insert(options.end(), extra.begin(), extra.end());
    return support::pack_build(app, folder / (name + ".exe"), options);
}

// A run that lists its folder and ends with 7, nothing on standard error.
RunResult listing_run(const TestFolder &folder, const fs::path &exe)
{
    RunResult run = folder.run(exe, {.args = {"--print-library", "--list-dir", "--exit", "7"}});
    EXPECT_EQ(run.exit_code, 7u) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    return run;
}

ino_t inode_of(const fs::path &path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A run that holds its folder while it waits for the test's word, listing
// its folder, then ends with 5.
class HeldRun {
public:
    HeldRun(const TestFolder &folder, const fs::path &exe)
        : ready_(folder.scratch() / "ready"), release_(folder.scratch() / "release"),
          run_(folder, exe,
               {.args = {"--touch", support::windows_path(ready_), "--wait-file", support::windows_path(release_),
                         "120000", "--list-dir", "--exit", "5"}})
    {
    }
    bool ready() const
    {
        return support::wait_until([&] { return fs::exists(ready_); }, std::chrono::seconds(120));
    }
    RunResult release()
    {
        support::write_file(release_, "");
        RunResult result = run_.wait();
        EXPECT_EQ(result.exit_code, 5u) << result.describe();
        return result;
    }

private:
    fs::path ready_, release_;
    BackgroundRun run_;
};

// Each change made in turn to the cached folder of a launcher that ran once,
// and the start after it: it runs from the cached folder, sees the packed
// files only, and leaves no other folder beside it.
struct folder_change {
    const char *name;
    std::function<void(const fs::path &)> change;
};

void expect_each_change_repaired(const TestFolder &folder, const fs::path &exe, const Tree &files,
                                 const std::vector<folder_change> &changes)
{
    ASSERT_EQ(cached_names(folder).size(), 1u) << support::describe_folder(cache_root(folder));
    const std::string id = cached_names(folder)[0];
    const fs::path cached = cache_root(folder) / id;
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        c.change(cached);
        RunResult run = listing_run(folder, exe);
        EXPECT_EQ(support::probe_value(run.out, "library"), support::windows_path(cached / "probe.dll"))
            << run.describe();
        EXPECT_EQ(support::probe_listing(run.out), expected_listing(files)) << run.describe();
        EXPECT_EQ(cached_names(folder), std::vector<std::string>{id})
            << "the damaged folder is not left beside the repaired one\n"
            << support::describe_folder(cache_root(folder));
    }
}

const Tree sample_files = {
    {"data/a.txt", "alpha"},
    {"data/sub/b.bin", support::random_bytes(70000, 1)},
    {"empty.txt", ""},
};

TEST(LifecycleCache, SecondStartRunsFromTheSameFolderWithTheRightContent)
{
    TestFolder folder;
    fs::path exe = pack_cached(folder, sample_files, "app");
    RunResult first = listing_run(folder, exe);
    std::vector<std::string> names = cached_names(folder);
    ASSERT_EQ(names.size(), 1u) << support::describe_folder(cache_root(folder));
    ASSERT_TRUE(is_cache_id(names[0])) << names[0];
    const fs::path cached = cache_root(folder) / names[0];
    EXPECT_EQ(support::probe_value(first.out, "library"), support::windows_path(cached / "probe.dll"))
        << first.describe();
    EXPECT_EQ(support::probe_listing(first.out), expected_listing(sample_files)) << first.describe();

    // The packer names the same folder as the launcher.
    support::CommandResult listed = support::run_packer({"list", exe.string()});
    EXPECT_NE(listed.out.find("cache: yes, in {TEMP}\\cache\\" + names[0] + "\n"), std::string::npos) << listed.out;

    const ino_t before = inode_of(cached / "data" / "sub" / "b.bin");
    RunResult second = listing_run(folder, exe);
    EXPECT_EQ(support::probe_value(second.out, "library"), support::windows_path(cached / "probe.dll"))
        << second.describe();
    EXPECT_EQ(support::probe_listing(second.out), expected_listing(sample_files)) << second.describe();
    EXPECT_EQ(inode_of(cached / "data" / "sub" / "b.bin"), before) << "the second start wrote the file again";
    EXPECT_EQ(cached_names(folder), names) << "nothing is removed at the end, nothing is left beside it";
    EXPECT_EQ(support::cached_hosts_in(cached), std::vector<std::string>{}) << "a run's own host goes at its end";
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}

// Each change made to the cached folder between two starts, and the start
// after it sees the packed files only.
TEST(LifecycleCache, EachChangeIsRepairedBeforeTheApplicationRuns)
{
    TestFolder folder;
    fs::path exe = pack_cached(folder, sample_files, "app");
    listing_run(folder, exe);
    const std::vector<folder_change> changes = {
        {"a byte appended", [](const fs::path &f) { support::write_file(f / "data/a.txt", "alpha!"); }},
        {"a byte flipped",
         [](const fs::path &f) {
             std::string bytes = support::read_file(f / "data/sub/b.bin");
             bytes[40000] = static_cast<char>(bytes[40000] ^ 1);
             support::write_file(f / "data/sub/b.bin", bytes);
         }},
        {"a file deleted", [](const fs::path &f) { fs::remove(f / "empty.txt"); }},
        {"the library deleted", [](const fs::path &f) { fs::remove(f / "probe.dll"); }},
        {"a DLL planted beside the library", [](const fs::path &f) { support::write_file(f / "version.dll", "MZ"); }},
        {"a DLL planted in a subfolder", [](const fs::path &f) { support::write_file(f / "data/sub/x.dll", "MZ"); }},
        {"an empty folder planted", [](const fs::path &f) { fs::create_directory(f / "plugins"); }},
        {"the completion record removed",
         [](const fs::path &f) { fs::remove(f / std::string(support::cache_record_name)); }},
        {"the marker removed", [](const fs::path &f) { fs::remove(f / std::string(support::run_marker_name)); }},
    };
    expect_each_change_repaired(folder, exe, sample_files, changes);
}

// A payload of 40 MB, past the size from which the launcher shares the
// files' proof among threads: damage to the file proven first (the largest)
// and to the last ones (the smallest) is repaired as in a small payload.
TEST(LifecycleCache, ChangesToALargePayloadAreRepairedBeforeTheApplicationRuns)
{
    TestFolder folder;
    Tree files = {{"tiny.txt", "t"}, {"data/small.txt", "small"}};
    for (unsigned i = 0; i < 5; i++)
        files["data/part" + std::to_string(i) + ".bin"] = support::random_bytes((8u << 20) - 4096u * i, 10u + i);
    fs::path exe = pack_cached(folder, files, "app");
    listing_run(folder, exe);
    const auto flip_last_byte = [](const fs::path &file) {
        std::string bytes = support::read_file(file);
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
        support::write_file(file, bytes);
    };
    const std::vector<folder_change> changes = {
        {"the largest file's last byte flipped", [&](const fs::path &f) { flip_last_byte(f / "data/part0.bin"); }},
        {"the smallest file changed", [](const fs::path &f) { support::write_file(f / "tiny.txt", "u"); }},
        {"a small file deleted", [](const fs::path &f) { fs::remove(f / "data/small.txt"); }},
    };
    expect_each_change_repaired(folder, exe, files, changes);
}

// A repair that cannot take the place (a run holds the damaged folder) runs
// from a sibling of its own and removes it at its end; the run that held
// the folder ends as it would have.
TEST(LifecycleCache, RepairWhileARunHoldsTheFolderUsesASiblingOfItsOwn)
{
    TestFolder folder;
    fs::path exe = pack_cached(folder, sample_files, "app");
    listing_run(folder, exe);
    const std::string id = cached_names(folder).at(0);
    const fs::path cached = cache_root(folder) / id;
    HeldRun holder(folder, exe);
    ASSERT_TRUE(holder.ready());
    support::write_file(cached / "data/a.txt", "changed");

    RunResult repaired = listing_run(folder, exe);
    std::string library = support::probe_value(repaired.out, "library").value_or("");
    EXPECT_NE(library, support::windows_path(cached / "probe.dll")) << repaired.describe();
    EXPECT_NE(library.find("\\cache\\" + id + "."), std::string::npos) << repaired.describe();
    EXPECT_EQ(support::probe_listing(repaired.out), expected_listing(sample_files)) << repaired.describe();

    holder.release();
    EXPECT_EQ(cached_names(folder), std::vector<std::string>{id}) << support::describe_folder(cache_root(folder));
    // Once free, the damaged folder is repaired in place.
    RunResult after = listing_run(folder, exe);
    EXPECT_EQ(support::probe_value(after.out, "library"), support::windows_path(cached / "probe.dll"))
        << after.describe();
    EXPECT_EQ(support::probe_listing(after.out), expected_listing(sample_files)) << after.describe();
}

TEST(LifecycleCache, ThirtyTwoFirstStartsAtOnceEndWithOneFolder)
{
    TestFolder folder;
    fs::path exe = pack_cached(folder, sample_files, "app");
    std::vector<std::unique_ptr<BackgroundRun>> runs;
    for (int i = 0; i < 32; i++)
        runs.push_back(std::make_unique<BackgroundRun>(
            folder, exe, support::RunOptions{.args = {"--list-dir", "--exit", "7"}, .timeout_ms = 300000}));
    for (auto &r : runs) {
        RunResult run = r->wait();
        EXPECT_EQ(run.exit_code, 7u) << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(support::probe_listing(run.out), expected_listing(sample_files)) << run.describe();
    }
    std::vector<std::string> names = cached_names(folder);
    ASSERT_EQ(names.size(), 1u) << support::describe_folder(cache_root(folder));
    EXPECT_TRUE(is_cache_id(names[0])) << names[0];
}

TEST(LifecycleCache, FirstStartKilledWhileItUnpacksLeavesWhatTheNextStartRemoves)
{
    TestFolder folder;
    // Enough to write that the kill comes while the sibling is still filled.
    const Tree files = {{"data/a.txt", "alpha"}, {"data/large.bin", support::text_bytes(192u << 20, 3)}};
    fs::path exe = pack_cached(folder, files, "app");
    const std::string marker = "cache-killed-" + std::to_string(getpid());
    BackgroundRun killed(folder, exe,
                         {.command_line = support::marked_command_line(marker, {"--exit", "3"}), .timeout_ms = 120000});
    // The library comes first: once it is in a sibling, the large file is
    // being written after it.
    fs::path sibling;
    ASSERT_TRUE(support::wait_until(
        [&] {
            for (const std::string &name : cached_names(folder))
                if (name.find('.') != std::string::npos && fs::exists(cache_root(folder) / name / "probe.dll"))
                    sibling = cache_root(folder) / name;
            return !sibling.empty();
        },
        std::chrono::seconds(120)))
        << support::describe_folder(cache_root(folder));
    support::signal_processes(marker, SIGKILL);
    RunResult run = killed.wait();
    EXPECT_NE(run.exit_code, 3u) << run.describe();
    ASSERT_TRUE(fs::exists(sibling)) << "the start finished before it was killed; the test shows nothing";

    RunResult next = listing_run(folder, exe);
    EXPECT_EQ(support::probe_listing(next.out), expected_listing(files)) << next.describe();
    std::vector<std::string> names = cached_names(folder);
    ASSERT_EQ(names.size(), 1u) << support::describe_folder(cache_root(folder));
    EXPECT_TRUE(is_cache_id(names[0])) << names[0];
}

// A launch that fails once the run's host is in the cached folder: a
// parent line whose rebuilt child line (the module path in place of its
// short element 0) passes the system's limit. The first start fails after
// its swap-in, the warm start after its early host; neither leaves its host
// in the folder, and the folder stays the cached one.
TEST(LifecycleCache, ALaunchThatFailsAfterTheHostIsWrittenLeavesNoHost)
{
    TestFolder folder;
    fs::path exe = pack_cached(folder, sample_files, "app");
    const std::string marker = support::windows_path(folder / "child-ran");
    const std::string child_head = support::quote_argument(support::windows_path(exe)) + " --touch " +
                                   support::quote_argument(marker) + " ";
    const size_t system_limit = 32767; // characters, the terminating NUL included
    const std::string parent_line =
        "x --touch " + support::quote_argument(marker) + " " + std::string(system_limit + 1 - child_head.size(), 'a');
    ino_t written = 0;
    for (const char *start : {"first start", "warm start"}) {
        SCOPED_TRACE(start);
        RunResult run = folder.run(exe, {.command_line = parent_line});
        EXPECT_EQ(run.err, support::os_error_line(support::failure_text(FAILURE_LAUNCH_CHILD), 206)) << run.describe();
        EXPECT_EQ(run.exit_code, 2u) << run.describe();
        EXPECT_FALSE(fs::exists(folder / "child-ran")) << "a child was started";
        std::vector<std::string> names = cached_names(folder);
        ASSERT_EQ(names.size(), 1u) << support::describe_folder(cache_root(folder));
        ASSERT_TRUE(is_cache_id(names[0])) << support::describe_folder(cache_root(folder));
        const fs::path cached = cache_root(folder) / names[0];
        EXPECT_EQ(support::cached_hosts_in(cached), std::vector<std::string>{})
            << support::describe_folder(cache_root(folder));
        // The warm start proved the first one's files and wrote none.
        if (written != 0) {
            EXPECT_EQ(inode_of(cached / "data" / "sub" / "b.bin"), written);
        }
        written = inode_of(cached / "data" / "sub" / "b.bin");
    }
}

// A small file system as TEMP, so that the first start's writes fail for
// real. Needs the right to mount (root in CI); skips otherwise.
TEST(LifecycleCache, FullDiskDuringTheFirstStartFailsAndLeavesNoFolder)
{
    TestFolder folder;
    support::SmallFileSystem small(folder / "small", "size=1024k");
    if (!small.mounted())
        GTEST_SKIP() << small.reason();
    fs::path exe = pack_cached(folder, {{"large.bin", support::random_bytes(4 << 20, 12)}}, "app");
    RunResult run = folder.run(exe, {.args = {"--exit", "7"}, .temp = folder / "small"});
    EXPECT_EQ(run.err, support::os_error_line(support::failure_text(FAILURE_UNPACK), 112)) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(support::list_folder(folder / "small"), std::vector<std::string>{"cache/"})
        << "only the cache's own folder stays, empty";
}

TEST(LifecycleCache, SecondVersionRemovesTheFirstsFolderOnceNoRunHoldsIt)
{
    TestFolder folder;
    fs::path first = pack_cached(folder, sample_files, "v1", {"--version", "1.0"});
    fs::path second = pack_cached(folder, sample_files, "v2", {"--version", "2.0"});
    listing_run(folder, first);
    const std::string first_id = cached_names(folder).at(0);

    HeldRun holder(folder, first);
    ASSERT_TRUE(holder.ready());
    listing_run(folder, second);
    std::vector<std::string> both = cached_names(folder);
    ASSERT_EQ(both.size(), 2u) << "the running first version keeps its folder\n"
                               << support::describe_folder(cache_root(folder));
    const std::string second_id = both[0] == first_id ? both[1] : both[0];

    RunResult held = holder.release();
    EXPECT_EQ(support::probe_listing(held.out), expected_listing(sample_files)) << held.describe();
    listing_run(folder, second);
    EXPECT_EQ(cached_names(folder), std::vector<std::string>{second_id})
        << support::describe_folder(cache_root(folder));
}

TEST(LifecycleCache, TwoApplicationsOfOneProductKeepTheirOwnFolders)
{
    TestFolder folder;
    const Tree first_files = {{"data/a.txt", "first"}}, second_files = {{"data/a.txt", "second"}, {"b.txt", "b"}};
    fs::path first = pack_cached(folder, first_files, "one", {"--product", "Shared"});
    fs::path second = pack_cached(folder, second_files, "two", {"--product", "Shared"});
    HeldRun holder(folder, first);
    ASSERT_TRUE(holder.ready());
    RunResult other = listing_run(folder, second);
    EXPECT_EQ(support::probe_listing(other.out), expected_listing(second_files)) << other.describe();
    EXPECT_EQ(cached_names(folder).size(), 2u) << support::describe_folder(cache_root(folder));
    RunResult held = holder.release();
    EXPECT_EQ(support::probe_listing(held.out), expected_listing(first_files)) << held.describe();
}

} // namespace
