// What the reliability end-to-end tests share: their Windows-side fixtures
// (reliability_app.dll, reliability_plant.dll, load_tool.exe), runs that go
// on in the background while the test watches the run's folder, real
// console interruptions, and a small file system to run in.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace reliability {

namespace fs = e2e::fs;
using clock_type = std::chrono::steady_clock;

fs::path app_dll();   // tests/apps/reliability_app.dll in the Windows tree
fs::path plant_dll(); // tests/apps/reliability_plant.dll
fs::path load_tool(); // tests/stress/load_tool.exe

// root/DIR holding reliability_app.dll and the given files.
fs::path reliability_app(const e2e::TestFolder &folder, const e2e::Tree &more = {}, std::string_view dir = "app");

// A command line whose argument 0 is `marker` (a text no other process has),
// so that the parent's host process can be told from the child's, whose
// argument 0 is the launcher's module path.
std::string marked_command_line(const std::string &marker, const std::vector<std::string> &args);
// A marker unique to the running test and `what`.
std::string unique_marker(const e2e::TestFolder &folder, std::string_view what);

// Host pids of the processes whose command line (as Wine shows it in
// /proc/PID/cmdline) begins with `start` followed by a NUL or a blank.
std::vector<int> host_pids_with_command_line(std::string_view start);

// A run of the launcher on a thread of its own, for tests that act while it
// goes on.
class BackgroundRun {
public:
    BackgroundRun(const e2e::TestFolder &folder, const fs::path &exe, e2e::RunOptions options);
    BackgroundRun(const BackgroundRun &) = delete;
    BackgroundRun &operator=(const BackgroundRun &) = delete;
    e2e::RunResult wait(); // the run's result; once
    bool finished() const;
    // When the driver reported the run's end; valid after wait().
    clock_type::time_point ended_at() const { return ended_at_; }

private:
    std::future<e2e::RunResult> future_;
    clock_type::time_point ended_at_{};
};

// Polls `ready` every 5 ms until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds limit);

// SIGINT to every host process whose command line begins with `marker`:
// under Wine the process's console handlers get CTRL_C_EVENT on a thread of
// their own. Returns how many processes were signalled.
int interrupt(const std::string &marker);

// The exit status that the system's default handling gives a process ended
// by Ctrl+C, found once by interrupting load_tool.exe: 0xC000013A on
// Windows; Wine 8 ends such a process with 0.
uint32_t ctrl_c_status();

// The folders and files in temp, for messages.
std::string describe_folder(const fs::path &temp);

// A tmpfs mounted at `where` for the object's lifetime, with the given
// mount options (such as "size=512k" or "nr_inodes=8"). Mounting needs
// root; `reason()` says why it failed.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path &where, const std::string &options);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &reason() const { return reason_; }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string reason_;
};

// Set to run the long forms: 500 runs in a row, the deepest payload entry.
bool full_run();

} // namespace reliability
