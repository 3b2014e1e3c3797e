// Runs that end without their clean-up, and what the next start makes of
// what they left: a parent killed (SIGKILL of its unix process, or
// TerminateProcess from the driver) takes its child along through the job,
// and the next start of the same executable removes the folder; a fixed
// target spec is no longer blocked by a crashed run's folder; the sweep
// leaves alone every folder it cannot prove a dead run's of this
// application and user (a lookalike made by hand, another application's,
// another user's, a link); and a parent whose own executable is renamed away
// fails the child's start and leaves nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/e2e/reliability_common.h"
#include "tests/support/blocks.h"
#include "tests/support/failure_lines.h"
#include "tests/support/processes.h"

namespace {

namespace fs = support::fs;
namespace pl = support::payload;
using support::RunResult;
using support::TestFolder;
using reliability::clock_type;

// How long the child may outlive its parent before the test calls it an
// orphan: the job ends it within milliseconds; without one it would wait for
// two minutes.
constexpr auto child_end_limit = reliability::child_end_limit;

long milliseconds_since(clock_type::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

fs::path pack_app(const TestFolder &folder, const std::string &name, const std::vector<std::string> &extra = {})
{
    fs::path app = reliability::reliability_app(folder, {{"data/a.txt", "a"}}, name);
    return support::pack_build(app, folder / (name + ".exe"), extra);
}

// A plain run that sees its files and ends with its own code.
void expect_clean_run(const TestFolder &folder, const fs::path &exe, const fs::path &temp)
{
    RunResult run = folder.run(exe, {.args = {"--exists", "data\\a.txt", "--exit", "3"}, .temp = temp});
    EXPECT_EQ(run.exit_code, 3u) << run.describe();
    EXPECT_EQ(support::probe_value(run.out, "exists"), "1") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
}

TEST(ReliabilityLeftovers, KilledParentTakesItsChildAlongAndTheNextStartRemovesItsFolder)
{
    TestFolder folder;
    fs::path exe = pack_app(folder, "app");
    for (bool by_driver : {false, true}) {
        const char *how = by_driver ? "TerminateProcess from the driver" : "SIGKILL of the parent's unix process";
        SCOPED_TRACE(how);
        fs::path temp = folder / (by_driver ? "temp-terminated" : "temp-killed");
        fs::create_directories(temp);
        long child_end_ms = -1;
        if (by_driver) {
            // The driver ends the parent alone once the test has seen the
            // application waiting and tells it so.
            fs::path terminate_now = folder.scratch() / "terminate-now";
            reliability::WaitingRun run(folder, exe, temp, {.signal = "terminate", .signal_when = terminate_now});
            ASSERT_TRUE(run.running()) << run.why_not();
            support::write_file(terminate_now, "");
            RunResult result = run.wait();
            EXPECT_TRUE(result.signal_sent) << result.describe();
            EXPECT_EQ(result.exit_code, 0xDEADu) << result.describe();
            auto ended = run.ended_at();
            bool gone = support::wait_until([&] { return !reliability::host_process_running(run.child_pid()); },
                                            child_end_limit);
            child_end_ms = gone ? milliseconds_since(ended) : -1;
            if (!gone)
                kill(run.child_pid(), SIGKILL);
        } else {
            reliability::leave_killed_run(folder, exe, temp, &child_end_ms);
        }
        EXPECT_GE(child_end_ms, 0) << "the child outlived its parent";
        printf("[ figures ] %s: child gone %ld ms after the parent\n", how, child_end_ms);
        ASSERT_EQ(support::target_folders(temp).size(), 1u) << support::describe_folder(temp);

        expect_clean_run(folder, exe, temp);
        EXPECT_EQ(support::list_folder(temp), std::vector<std::string>{}) << "the next start kept the old folder";
    }
}

TEST(ReliabilityLeftovers, FixedTargetFolderOfACrashedRunNoLongerBlocksTheNext)
{
    TestFolder folder;
    fs::path exe = pack_app(folder, "app", {"--target-spec", "{TEMP}\\fixed_{PRODUCT}", "--product", "Leftovers"});
    fs::path left = reliability::leave_killed_run(folder, exe, folder.temp());
    ASSERT_EQ(left.filename(), "fixed_Leftovers");
    expect_clean_run(folder, exe, folder.temp());
    EXPECT_EQ(support::list_folder(folder.temp()), std::vector<std::string>{});
}

// Names, modes, owners, sizes, times and bytes of everything below root,
// links as links.
std::string snapshot(const fs::path &root)
{
    std::ostringstream out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info = {};
        lstat(it->path().c_str(), &info);
        out << fs::relative(it->path(), root).string() << " mode=" << info.st_mode << " uid=" << info.st_uid
            << " size=" << info.st_size << " mtime=" << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec;
        if (S_ISREG(info.st_mode))
            out << " fnv=" << support::fnv1a(support::read_file(it->path()));
        out << "\n";
    }
    return out.str();
}

// Every folder here has the shape of the launcher's run folders, and none
// is one that this application's run left behind for this user; the start
// of that application leaves them as they are. The control at the end: the
// other application's own next start removes its own dead folder.
TEST(ReliabilityLeftovers, SweepLeavesWhatItCannotProve)
{
    TestFolder folder;
    fs::path temp = folder.temp();
    fs::path app = pack_app(folder, "app", {"--product", "App"});
    fs::path other = pack_app(folder, "other", {"--product", "Other"});

    // Another application's dead run: its marker ties it to that product.
    fs::path others_folder = reliability::leave_killed_run(folder, other, temp);
    // This application's dead run, moved away, with a link of its name to it.
    fs::path elsewhere = folder / "elsewhere";
    fs::create_directories(elsewhere);
    fs::path linked = reliability::leave_killed_run(folder, app, temp);
    fs::rename(linked, elsewhere / linked.filename());
    fs::create_directory_symlink(elsewhere / linked.filename(), linked);
    // A lookalike made by hand: the name's shape, no marker.
    support::write_tree(temp / "onefile_4242_123456_handmadeXYZ", {{"reliability_app.dll", "planted"}});
    // This application's dead run, given to another unix user: Wine shows
    // its owner as another account than the user's.
    std::string foreign_note;
    if (geteuid() == 0) {
        fs::path foreign = reliability::leave_killed_run(folder, app, temp);
        support::run_command({"chown", "-R", "65534:65534", foreign.string()});
    } else {
        foreign_note = " (another user's folder left out: giving one away needs root)";
    }
    const std::string temp_before = snapshot(temp), elsewhere_before = snapshot(elsewhere);

    expect_clean_run(folder, app, temp);
    EXPECT_EQ(snapshot(temp), temp_before) << "the sweep changed a folder it cannot prove" << foreign_note;
    EXPECT_EQ(snapshot(elsewhere), elsewhere_before) << "the sweep went through the link";

    // A start begins no further folder once the sweep's time budget is
    // spent, which a loaded machine may do on the folders listed before this
    // one; a later start takes it then.
    for (int start = 0; start < 5 && fs::exists(others_folder); start++)
        expect_clean_run(folder, other, temp);
    EXPECT_FALSE(fs::exists(others_folder)) << "the other application's starts kept its own dead folder";
    EXPECT_EQ(snapshot(elsewhere), elsewhere_before);
}

// The parent's executable is renamed while the parent extracts (the parent
// is stopped once its image is mapped, so that nothing else depends on the
// timing): the child is the host in the run folder, not the file at the
// launcher's path, so the run goes on as packed, and the folder goes.
TEST(ReliabilityLeftovers, ExecutableRenamedDuringTheRunChangesNothingAndLeavesNothing)
{
    TestFolder folder;
    fs::path exe = support::pack_build(
        reliability::reliability_app(folder, {{"data/noise.bin", support::random_bytes(8 << 20, 21)}}),
        folder / "app.exe", {"--level", "1"});
    std::string marker = reliability::unique_marker(folder, "renamed");
    support::BackgroundRun run(folder, exe,
                               {.command_line = support::marked_command_line(marker, {"--exit", "3"}),
                                .timeout_ms = 120000});
    auto mapped = [&](int pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        return text.find(exe.string()) != std::string::npos;
    };
    int parent = 0;
    ASSERT_TRUE(support::wait_until(
        [&] {
            for (int pid : support::host_pids_with_command_line(marker))
                if (mapped(pid) && kill(pid, SIGSTOP) == 0) {
                    parent = pid;
                    return true;
                }
            return run.finished();
        },
        std::chrono::seconds(60)));
    ASSERT_NE(parent, 0) << "the parent ended before it could be stopped";
    ASSERT_TRUE(reliability::child_pids(exe).empty()) << "the child was started before the parent was stopped";
    fs::rename(exe, folder / "renamed.exe");
    kill(parent, SIGCONT);
    RunResult result = run.wait();

    EXPECT_EQ(result.exit_code, 3u) << result.describe();
    EXPECT_EQ(result.err, "") << result.describe();
    EXPECT_EQ(result.out, "") << result.describe();
    EXPECT_EQ(support::list_folder(folder.temp()), std::vector<std::string>{}) << "the run's folder stays";
}

} // namespace
