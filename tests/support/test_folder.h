// A test's own folder: unique, named after the running GoogleTest test, under
// the host's temporary folder, and removed with everything in it when the
// object goes away (kept when the environment variable MERVAX_TEST_KEEP is
// set, for debugging). It is where a test's launchers, application folders,
// TEMP and the driver's files go, and it gives the shortcuts that default to
// them. BackgroundRun runs a launcher while the test watches.
//
//     support::TestFolder folder;
//     support::write_tree(folder / "app", {{"probe.dll", support::read_file(support::probe_dll())},
//                                          {"data/a.txt", "hello"}});
//     auto exe = support::pack_build(folder / "app", folder / "app.exe");
//     auto run = folder.run(exe, {.args = {"--exit", "7"}});
//     EXPECT_EQ(run.exit_code, 7u) << run.describe();
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <string_view>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/wine.h"

namespace support {

namespace fs = std::filesystem;

class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder &) = delete;
    TestFolder &operator=(const TestFolder &) = delete;

    const fs::path &path() const { return root_; }
    fs::path operator/(std::string_view relative) const { return root_ / relative; }
    fs::path temp() const;    // root/temp, the launcher's TEMP by default (created)
    fs::path scratch() const; // root/scratch, for the driver's files (created)

    // Writes the block and embeds it into root/NAME with the packer.
    fs::path embed_block(std::string_view block, std::string_view name = "app.exe") const;
    // An application folder root/DIR holding probe.dll and the given files.
    fs::path probe_app(const Tree &more = {}, std::string_view dir = "app") const;
    // Runs exe with options; TEMP/TMP default to temp() (run_windows leaves
    // them to Wine when options.temp is not set).
    RunResult run(const fs::path &exe, RunOptions options = {}) const;

private:
    fs::path root_;
};

// A run of a Windows program on a thread of its own, for tests that act
// while it goes on. The folder must outlive the object.
class BackgroundRun {
public:
    using clock_type = std::chrono::steady_clock;
    BackgroundRun(const TestFolder &folder, const fs::path &exe, RunOptions options);
    BackgroundRun(const BackgroundRun &) = delete;
    BackgroundRun &operator=(const BackgroundRun &) = delete;
    RunResult wait(); // the run's result; once
    bool finished() const;
    // When the driver reported the run's end; valid after wait().
    clock_type::time_point ended_at() const { return ended_at_; }

private:
    std::future<RunResult> future_;
    clock_type::time_point ended_at_{};
};

} // namespace support
