// Load: many runs of one launcher at the same time and many in a row,
// started by load_tool.exe inside one driver run, and what a parent keeps
// of its extraction while its child runs. Every run must get a folder of its
// own, end with its own exit code and take its folder away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "tests/e2e/reliability_common.h"
#include "tests/support/blocks.h"

namespace {

namespace fs = support::fs;
namespace pl = support::payload;
using support::RunResult;
using support::TestFolder;

struct tool_run {
    uint32_t pid = 0;
    uint32_t exit_code = 0;
    bool timed_out = false;
};

// load_tool's report: "run=I pid=P exit=0x%08x [timed_out=1]" per run.
std::map<int, tool_run> parse_runs(const std::string &out)
{
    static const std::regex line("run=([0-9]+) pid=([0-9]+) exit=0x([0-9a-f]{8})( timed_out=1)?");
    std::map<int, tool_run> runs;
    for (const auto &text : support::lines_of(out)) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            runs[std::stoi(match[1])] = {static_cast<uint32_t>(std::stoul(match[2])),
                                         static_cast<uint32_t>(std::stoul(match[3], nullptr, 16)),
                                         match[4].matched};
    }
    return runs;
}

std::vector<std::string> tool_args(int count, int at_once, const fs::path &out_dir, const fs::path &exe,
                                   const std::vector<std::string> &args)
{
    std::vector<std::string> all{"runs", std::to_string(count), std::to_string(at_once), support::windows_path(out_dir),
                                 support::windows_path(exe)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// load_tool ends with 4 and "load_tool: run I did not start (error E)" on
// standard error when CreateProcessW refused one of its runs, and reports a
// run whose launcher could not start its own child for the system's want of
// resources with "start_refused=E" on the run's line: the error, if so.
std::optional<uint32_t> refused_start(const RunResult &result)
{
    static const std::regex line("load_tool: run [0-9]+ did not start \\(error ([0-9]+)\\)");
    static const std::regex child_line("run=[0-9]+ pid=[0-9]+ exit=0x[0-9a-f]{8}.* start_refused=([0-9]+)");
    std::smatch match;
    if (result.exit_code == 4 && std::regex_search(result.err, match, line))
        return static_cast<uint32_t>(std::stoul(match[1]));
    for (const auto &text : support::lines_of(result.out))
        if (std::regex_match(text, match, child_line))
            return static_cast<uint32_t>(std::stoul(match[1]));
    return std::nullopt;
}

// Runs load_tool until no run is refused by Wine (see
// support::is_transient_start_error), at most support::start_attempts times;
// attempt(number) makes the folders of one try and runs it. A refusal of
// another kind is the test's failure, named as such.
template <typename Attempt> RunResult load_runs(Attempt attempt)
{
    for (int number = 1;; number++) {
        RunResult result = attempt(number);
        std::optional<uint32_t> refused = refused_start(result);
        if (!refused)
            return result;
        if (!support::is_transient_start_error(*refused) || number == support::start_attempts) {
            ADD_FAILURE() << "load_tool could not start a launcher: CreateProcessW error " << *refused
                          << (support::is_transient_start_error(*refused) ? ", Wine gave up on the new process " +
                                                                                std::to_string(number) + " times"
                                                                          : std::string())
                          << "\n" << result.describe();
            return result;
        }
        printf("Wine gave up on a new process (CreateProcessW error %u): starting the runs again\n", *refused);
        support::pause_before_start_again(number);
    }
}

// 32 runs started together, beside three folders that killed runs of the
// same executable left: every start sweeps while the others run. Each
// application reports ready and waits until the test has seen all 32
// folders at once, then lists its files and ends with its own code; no run
// loses a file to another's sweep, and the dead folders go.
TEST(ReliabilityLoad, ThirtyTwoRunsAtOnceEachWithItsOwnFolder)
{
    const int count = 32;
    TestFolder folder;
    const support::Tree files = {{"reliability_app.dll", support::read_file(reliability::app_dll())},
                                 {"data/a.txt", "a"}};
    fs::path exe = support::pack_build(reliability::reliability_app(folder, {{"data/a.txt", "a"}}), folder / "app.exe");
    const std::vector<fs::path> dead = reliability::leave_killed_runs(folder, exe, folder.temp(), 3);
    fs::path out_dir, ready;
    bool all_ready = false;
    size_t held_at_once = 0;
    RunResult result = load_runs([&](int number) {
        std::string suffix = std::to_string(number).insert(0, 1, '-');
        out_dir = folder / ("runs" + suffix);
        ready = folder / ("ready" + suffix);
        fs::path go = folder / ("go" + suffix);
        fs::create_directories(out_dir);
        fs::create_directories(ready);
        std::vector<std::string> app_args{"--print-library", "--touch",         support::windows_path(ready) + "\\{i}",
                                          "--wait-file",     support::windows_path(go), "120000",
                                          "--list-dir",      "--exit",                  "10{i}"};
        support::BackgroundRun run(folder, support::load_tool(),
                                   {.args = tool_args(count, count, out_dir, exe, app_args), .timeout_ms = 240000});
        all_ready = support::wait_until(
            [&] { return run.finished() || std::distance(fs::directory_iterator(ready), {}) == count; },
            std::chrono::seconds(180));
        held_at_once = 0;
        for (const fs::path &held : support::target_folders(folder.temp()))
            if (std::find(dead.begin(), dead.end(), held) == dead.end())
                held_at_once++;
        support::write_file(go, "");
        return run.wait();
    });
    printf("runs held at once: %zu\n", held_at_once);
    ASSERT_TRUE(all_ready) << result.describe();
    EXPECT_EQ(held_at_once, static_cast<size_t>(count)) << support::describe_folder(folder.temp());

    std::map<int, tool_run> runs = parse_runs(result.out);
    ASSERT_EQ(runs.size(), static_cast<size_t>(count)) << result.describe();
    std::set<std::string> libraries;
    for (const auto &[i, r] : runs) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, static_cast<uint32_t>(i < 10 ? 100 + i : 1000 + i)) << "\"10{i}\" for run " << i;
        std::string out = support::read_file(out_dir / ("run-" + std::to_string(i) + ".out"));
        EXPECT_EQ(support::probe_listing(out), support::listing_of(files)) << "run " << i << " lost files";
        std::string library = support::probe_value(out, "library").value_or("");
        EXPECT_EQ(library.rfind(support::windows_path(folder.temp()) + "\\onefile_" + std::to_string(r.pid) + "_", 0), 0u)
            << library;
        libraries.insert(library);
    }
    EXPECT_EQ(libraries.size(), static_cast<size_t>(count)) << "two runs shared a folder";
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

struct parent_figures {
    uint64_t handles = 0, committed = 0, working_set = 0;
};

// reliability_app's --report-parent line, or nothing.
std::optional<parent_figures> parent_report(const std::string &out)
{
    static const std::regex line("parent_handles=([0-9]+) parent_committed=([0-9]+) parent_working_set=([0-9]+)");
    std::smatch match;
    for (const auto &text : support::lines_of(out))
        if (std::regex_match(text, match, line))
            return parent_figures{std::stoull(match[1]), std::stoull(match[2]), std::stoull(match[3])};
    return std::nullopt;
}

std::string figures(const parent_figures &p)
{
    return std::to_string(p.handles) + " handles, " + std::to_string(p.committed) + " bytes committed, " +
           std::to_string(p.working_set) + " bytes working set";
}

// Runs one after the other in one driver run: 100 in the everyday run
// (about 25 s under Wine), 500 with MERVAX_RELIABILITY_FULL.
// Nothing may pile up: no folder in the temporary folder, and the last
// parent holds no more handles and memory than the first.
TEST(ReliabilityLoad, RunsInARowLeaveNothingBehind)
{
    const int count = reliability::full_run() ? 500 : 100;
    TestFolder folder;
    fs::path exe = support::pack_build(reliability::reliability_app(folder, {{"data/a.txt", "a"}}), folder / "app.exe");
    fs::path out_dir;
    RunResult result = load_runs([&](int number) {
        out_dir = folder / ("runs-" + std::to_string(number));
        fs::create_directories(out_dir);
        return folder.run(support::load_tool(), {.args = tool_args(count, 1, out_dir, exe, {"--report-parent", "--exit", "7"}),
                                                 .timeout_ms = 1800000});
    });
    std::map<int, tool_run> runs = parse_runs(result.out);
    ASSERT_EQ(runs.size(), static_cast<size_t>(count)) << result.describe();
    int wrong = 0;
    for (const auto &[i, r] : runs)
        if (r.exit_code != 7u && wrong++ < 5)
            ADD_FAILURE() << "run " << i << " ended with " << r.exit_code;
    EXPECT_EQ(wrong, 0) << "runs with another exit code";
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());

    auto first = parent_report(support::read_file(out_dir / "run-0.out"));
    auto last = parent_report(support::read_file(out_dir / ("run-" + std::to_string(count - 1) + ".out")));
    ASSERT_TRUE(first && last) << support::read_file(out_dir / "run-0.out");
    printf("%d runs in %s ms; parent of the first run: %s; of the last: %s\n", count,
           support::probe_value(result.out, "elapsed_ms").value_or("?").c_str(), figures(*first).c_str(),
           figures(*last).c_str());
    EXPECT_LE(last->handles, first->handles + 2);
    EXPECT_LT(last->committed, first->committed + 4 * 1024 * 1024);
    EXPECT_LT(last->working_set, first->working_set + 8 * 1024 * 1024);
}

// While the child runs, the parent keeps nothing of its extraction: no
// handle per file written and not the decoder's window. A payload of 300
// files and a 32 MiB window against one of the application alone.
TEST(ReliabilityLoad, ParentKeepsNothingOfItsExtraction)
{
    TestFolder folder;
    std::vector<pl::Entry> small{{"reliability_app.dll", support::read_file(reliability::app_dll())}};
    std::vector<pl::Entry> large = small;
    for (int i = 0; i < 300; i++) {
        std::string name = "d";
        name.append(std::to_string(i % 30)).append("\\f").append(std::to_string(i)).append(".txt");
        large.push_back({name, "content"});
    }
    large.push_back({"stream.bin", support::text_bytes(40 << 20, 3)});
    fs::path small_exe = folder.embed_block(pl::block_of(small), "small.exe");
    fs::path large_exe =
        folder.embed_block(pl::block_of(large, {.level = 1, .window_log = 25, .content_size = false}), "large.exe");

    RunResult small_run = folder.run(small_exe, {.args = {"--report-parent"}});
    RunResult large_run = folder.run(large_exe, {.args = {"--report-parent"}});
    auto small_parent = parent_report(small_run.out), large_parent = parent_report(large_run.out);
    ASSERT_TRUE(small_parent) << small_run.describe();
    ASSERT_TRUE(large_parent) << large_run.describe();
    printf("parent while the child runs, small payload: %s; large payload: %s\n", figures(*small_parent).c_str(),
           figures(*large_parent).c_str());
    EXPECT_LE(large_parent->handles, small_parent->handles + 2) << "handles kept from the extraction";
    // A decoder kept would add its 32 MiB window to both figures. The large
    // launcher's image is larger by its payload, whose pages stay in the
    // working set once read.
    const uint64_t slack = 4 * 1024 * 1024;
    uint64_t image_growth = fs::file_size(large_exe) - fs::file_size(small_exe);
    EXPECT_LT(large_parent->committed, small_parent->committed + slack) << "memory kept from the extraction";
    EXPECT_LT(large_parent->working_set, small_parent->working_set + image_growth + slack)
        << "memory kept from the extraction";
    EXPECT_TRUE(support::list_folder(folder.temp()).empty()) << support::describe_folder(folder.temp());
}

} // namespace
