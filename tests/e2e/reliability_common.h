// What the reliability end-to-end tests share: their Windows-side fixtures
// (reliability_app.dll, reliability_plant.dll, load_tool.exe), the exit
// status of a process that Ctrl+C ended, and the switch to the long forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/blocks.h"
#include "tests/support/locations.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace reliability {

namespace fs = support::fs;
using clock_type = support::BackgroundRun::clock_type;

inline double seconds_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

fs::path app_dll();   // reliability_app.dll in the Windows tree
fs::path plant_dll(); // reliability_plant.dll

// root/DIR holding reliability_app.dll and the given files.
fs::path reliability_app(const support::TestFolder &folder, const support::Tree &more = {},
                         std::string_view dir = "app");

// The entries of the reliability application and `count` folders of 100
// small files each, dFIRST to d(FIRST + count - 1), in that order: enough
// to keep the extraction going for seconds.
std::vector<support::payload::Entry> many_small_files(int first, int count);

// A marker unique to the running test and `what`, for
// support::marked_command_line.
std::string unique_marker(const support::TestFolder &folder, std::string_view what);

// The exit status that the system's default handling gives a process ended
// by Ctrl+C, found once by interrupting load_tool.exe: 0xC000013A on
// Windows; Wine 8 ends such a process with 0.
uint32_t ctrl_c_status();

// Set to run the long forms: 500 runs in a row, the deepest payload entry.
bool full_run();

// Host pids of the launcher's children of exe: their argument 0 is the
// launcher's module path (the parent's is the test's marker).
std::vector<int> child_pids(const fs::path &exe);
// Whether the host process pid runs (exists and is no zombie).
bool host_process_running(int pid);

// How long a child may outlive its killed parent before a test calls it an
// orphan: the job ends it within milliseconds, a loaded machine may take
// seconds; without the job it would wait for two minutes.
inline constexpr auto child_end_limit = std::chrono::seconds(60);

// A run of exe whose application waits until the test ends it from
// outside: started with a marker as argument 0 and TEMP set to temp; the
// object has seen the application running (its ready file) and knows the
// parent's and the child's host pids.
class WaitingRun {
public:
    WaitingRun(const support::TestFolder &folder, const fs::path &exe, const fs::path &temp,
               support::RunOptions options = {});
    WaitingRun(const WaitingRun &) = delete;
    WaitingRun &operator=(const WaitingRun &) = delete;
    bool running() const { return parent_pid_ > 0 && child_pid_ > 0; } // the application got going
    int parent_pid() const { return parent_pid_; }
    int child_pid() const { return child_pid_; }
    std::string why_not() const { return why_not_; }
    support::RunResult wait() { return run_->wait(); }
    clock_type::time_point ended_at() const { return run_->ended_at(); }

private:
    std::unique_ptr<support::BackgroundRun> run_;
    int parent_pid_ = 0, child_pid_ = 0;
    std::string why_not_;
};

// What a crash of the parent leaves: a run of exe whose parent's unix
// process is killed with SIGKILL while the application runs. Returns the
// folder it left in temp, and in *child_end_ms how long the child outlived
// its parent (-1: longer than child_end_limit).
fs::path leave_killed_run(const support::TestFolder &folder, const fs::path &exe, const fs::path &temp,
                          long *child_end_ms = nullptr);
// `count` such runs at once (each start would sweep an earlier one's
// folder): the folders they left.
std::vector<fs::path> leave_killed_runs(const support::TestFolder &folder, const fs::path &exe, const fs::path &temp,
                                        int count);

} // namespace reliability
