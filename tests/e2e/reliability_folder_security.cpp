// The run folder's protection as far as Wine shows it. Wine keeps no
// descriptor that a program gives a folder: it turns it into the folder's
// mode bits and reports a descriptor made from those (the user's and the
// group's bits from entries of the token's SIDs, the others' bits as
// Everyone). So a run's folder, made with the launcher's descriptor, has no
// bits for others on the host and shows no broad group to the application,
// where a folder made with the default security shows Everyone; and a child
// whose folder was swapped, after its parent made it and before the child
// checks it, for one the test made refuses to load anything from it.
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/reliability_common.h"
#include "tests/support/failure_lines.h"

namespace {

namespace fs = support::fs;
using support::RunResult;
using support::TestFolder;

// Everyone, Users, Authenticated Users, INTERACTIVE.
const std::set<std::string> broad_sids = {"S-1-1-0", "S-1-5-32-545", "S-1-5-11", "S-1-5-4"};

std::string octal(fs::perms mode)
{
    std::ostringstream text;
    text << std::oct << (static_cast<unsigned>(mode) & 0777u);
    return text.str();
}

} // namespace

// A genuine run under both execution levels: the child's check passes (the
// run goes on to the application), the folder has no bits for others while
// the run is in it, and the application's view of its folder names no broad
// group.
TEST(ReliabilityFolderSecurity, RunFolderShowsNoRightsToOthers)
{
    TestFolder folder;
    fs::path app = folder.probe_app({{"data/a.txt", "a"}});
    for (const char *level : {"requireAdministrator", "asInvoker"}) {
        SCOPED_TRACE(level);
        fs::path exe = support::pack_build(app, folder / (std::string(level) + ".exe"), {"--execution-level", level});
        fs::path temp = folder / level;
        fs::create_directories(temp);
        fs::path go = folder / (std::string(level) + ".go");
        support::BackgroundRun run(folder, exe,
                                   {.args = {"--touch", "{dir}\\ready", "--wait-file", support::windows_path(go),
                                             "60000", "--print-security", "--exit", "7"},
                                    .temp = temp});
        fs::path run_folder;
        bool ready = support::wait_until(
            [&] {
                for (const fs::path &candidate : support::target_folders(temp))
                    if (fs::exists(candidate / "ready"))
                        run_folder = candidate;
                return !run_folder.empty() || run.finished();
            },
            std::chrono::seconds(60));
        fs::perms mode = fs::perms::unknown;
        if (ready && !run_folder.empty())
            mode = fs::status(run_folder).permissions();
        support::write_file(go, "");
        RunResult result = run.wait();
        ASSERT_FALSE(run_folder.empty()) << result.describe();
        EXPECT_EQ(result.exit_code, 7u) << result.describe();
        EXPECT_EQ(result.err, "") << result.describe();

        EXPECT_EQ(static_cast<unsigned>(mode) & 0007u, 0u) << "mode " << octal(mode);
        std::vector<std::string> aces = support::probe_raw_values(result.out, "ace");
        EXPECT_FALSE(aces.empty()) << result.out;
        for (const std::string &ace : aces)
            EXPECT_EQ(broad_sids.count(ace.substr(ace.rfind(' ') + 1)), 0u) << ace;
        std::vector<std::string> elevated = support::probe_raw_values(result.out, "elevated");
        printf("[ figures ] %s: token elevated=%s, run folder mode %s, owner %s, DACL %s\n", level,
               elevated.empty() ? "?" : elevated[0].c_str(), octal(mode).c_str(),
               support::probe_raw_values(result.out, "owner").empty() ? "?" : support::probe_raw_values(result.out, "owner")[0].c_str(),
               [&] {
                   std::string all;
                   for (const std::string &ace : aces)
                       all += "[" + ace + "]";
                   return all;
               }()
                   .c_str());
        EXPECT_TRUE(support::target_folders(temp).empty());
    }
}

namespace {

const char fixed_spec[] = "{TEMP}\\fixed_{PRODUCT}";
const char product[] = "FolderSecurity";
const char target_name[] = "fixed_FolderSecurity";
// Written after the marker and the library, and large enough that the
// parent is still writing it when the test has seen the marker.
const size_t slow_entry_bytes = 32u << 20;

// How the folder put in the run folder's place is made from the run's own
// (moved aside): its mode, its marker, or a link in its place.
enum class Marker { copied, other_pid, none };
struct swap_case {
    const char *what;
    unsigned mode;
    Marker marker;
    bool link;
    bool accepted;
};

void put_folder_in_place(const fs::path &target, const fs::path &moved, const swap_case &c)
{
    fs::path made = c.link ? target.parent_path() / "linked" : target;
    fs::create_directory(made);
    fs::permissions(made, static_cast<fs::perms>(c.mode));
    // The application's library: were the folder loaded from, it would run.
    support::write_file(made / "probe.dll", support::read_file(support::probe_dll()));
    if (c.marker != Marker::none) {
        std::string marker = support::read_file(moved / support::run_marker_name);
        if (c.marker == Marker::other_pid)
            marker[20] = static_cast<char>(marker[20] ^ 4);
        support::write_file(made / support::run_marker_name, marker);
    }
    if (c.link)
        fs::create_directory_symlink(made, target);
}

} // namespace

// The parent's host process is stopped once its marker is in the folder and
// it has begun its last entry, the folder is moved aside and another put in its place, and the parent
// goes on: it finishes the entry it is writing (in the moved folder) and
// starts its child, which finds the test's folder. The control row is the
// gap: a folder of mode 700 with the run's own marker looks under Wine
// exactly as the run's own does, so the child loads from it; every other row
// differs from it in one thing, and is refused.
TEST(ReliabilityFolderSecurity, ChildRefusesAFolderPutInPlaceOfItsOwn)
{
    TestFolder folder;
    fs::path app = folder.probe_app({{"slow.bin", support::random_bytes(slow_entry_bytes, 7)}});
    fs::path exe = support::pack_build(app, folder / "app.exe",
                                       {"--library", "probe.dll", "--target-spec", fixed_spec, "--product", product,
                                        "--level", "1"});
    const swap_case cases[] = {
        {"mode 700 and the run's marker: the control, as the run's own", 0700, Marker::copied, false, true},
        {"default security (755): Everyone may read", 0755, Marker::copied, false, false},
        {"mode 777: Everyone may change", 0777, Marker::copied, false, false},
        {"mode 700, a marker naming another process", 0700, Marker::other_pid, false, false},
        {"mode 700, no marker", 0700, Marker::none, false, false},
        {"a link to a folder of mode 700 with the run's marker", 0700, Marker::copied, true, false},
    };
    int index = 0;
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path temp = folder / ("temp" + std::to_string(++index));
        fs::create_directories(temp);
        fs::path target = temp / target_name;
        fs::path moved = temp / "moved";
        std::string marker = reliability::unique_marker(folder, "swap" + std::to_string(index));
        support::BackgroundRun run(
            folder, exe,
            {.command_line = support::marked_command_line(marker, {"--print-library", "--exit", "7"}), .temp = temp});
        bool marked = support::wait_until(
            [&] {
                // The last entry begun: from then on the parent only writes
                // to the file it holds open, wherever its folder has gone.
                std::error_code marker_error, entry_error;
                return (fs::file_size(target / support::run_marker_name, marker_error) == 40 &&
                        fs::file_size(target / "slow.bin", entry_error) > 0 && !entry_error) ||
                       run.finished();
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(marked && !run.finished()) << run.wait().describe();
        ASSERT_EQ(support::signal_processes(marker, SIGSTOP), 1);
        std::error_code error;
        uintmax_t written = fs::file_size(target / "slow.bin", error);
        bool in_time = !error ? written < slow_entry_bytes : true;
        fs::rename(target, moved);
        put_folder_in_place(target, moved, c);
        ASSERT_EQ(support::signal_processes(marker, SIGCONT), 1);
        RunResult result = run.wait();
        printf("[ figures ] %s: stopped with %ju of %zu bytes of the last entry written\n", c.what,
               error ? uintmax_t(0) : written, slow_entry_bytes);
        fs::remove_all(moved); // the run's own folder, left to the test
        if (!in_time)
            GTEST_SKIP() << "the parent had written its last entry before it was stopped: " << written << " bytes";

        const std::string folder_text = support::windows_path(temp) + "\\" + target_name;
        if (c.accepted) {
            EXPECT_EQ(result.exit_code, 7u) << result.describe();
            EXPECT_EQ(support::probe_value(result.out, "library"), folder_text + "\\probe.dll") << result.describe();
            EXPECT_EQ(result.err, "") << result.describe();
        } else {
            EXPECT_EQ(result.exit_code, 2u) << result.describe();
            EXPECT_EQ(result.out, "") << "the application ran: " << result.describe();
            EXPECT_EQ(result.err,
                      support::quoted_failure_line(FAILURE_TARGET_NOT_FROM_RUN, folder_text, support::line_end))
                << result.describe();
        }
    }
}
