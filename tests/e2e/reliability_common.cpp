// The shared pieces of reliability_common.h.
#include "tests/e2e/reliability_common.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/processes.h"

namespace reliability {

// Builds application folders and payload entries for the tests, and starts, finds and kills
// launcher runs by host pid. Processes are told apart by command line: a parent by the marker
// passed as its argument 0, a child by the quoted Windows path of its executable. WaitingRun
// combines both lookups, and leave_killed_runs uses it to have all its runs alive before it kills
// the first. State that lasts between calls is the cached Ctrl+C status and the counter that names
// waiting runs.
fs::path app_dll() { return support::fixture_app("reliability_app"); }
fs::path plant_dll() { return support::fixture_app("reliability_plant"); }

fs::path reliability_app(const support::TestFolder &folder, const support::Tree &more, std::string_view dir)
{
    support::Tree files = more;
    // Set after the copy of `more`, so an entry of the same name there is replaced by the built
    // library.
    files["reliability_app.dll"] = support::read_file(app_dll());
    support::write_tree(folder / dir, files);
    return folder / dir;
}

std::vector<support::payload::Entry> many_small_files(int first, int count)
{
    std::vector<support::payload::Entry> entries{{"reliability_app.dll", support::read_file(app_dll())}};
    // With first 3 and count 2 this adds d3\f0.txt to d4\f99.txt, 200 entries after the library; a
    // count of 0 leaves the library alone.
    for (int d = first; d < first + count; d++)
        for (int f = 0; f < 100; f++) {
            std::string name = "d";
            name.append(std::to_string(d)).append("\\f").append(std::to_string(f)).append(".txt");
            entries.push_back({name, "content"});
        }
    return entries;
}

std::string unique_marker(const support::TestFolder &folder, std::string_view what)
{
    return "reliability-" + std::string(what) + "-" + folder.path().filename().string();
}

uint32_t ctrl_c_status()
{
    // The first call that succeeds fixes the value for the process; if the lambda throws, the
    // static stays uninitialised and the next call tries again.
    static const uint32_t status = [] {
        support::TestFolder folder;
        fs::path held = folder / "held";
        std::string marker = unique_marker(folder, "calibration");
        support::RunOptions options;
        options.command_line = support::marked_command_line(marker, {"hold", support::windows_path(held), "30000"});
        options.timeout_ms = 40000;
        support::BackgroundRun run(folder, support::load_tool(), options);
        // The held file shows that the tool has started, so the signal cannot come too early;
        // exactly one process must have received it.
        if (!support::wait_until([&] { return fs::exists(held); }, std::chrono::seconds(30)) ||
            support::signal_processes(marker, SIGINT) != 1)
            throw std::runtime_error("cannot interrupt load_tool.exe to learn the Ctrl+C status");
        support::RunResult result = run.wait();
        if (result.timed_out)
            throw std::runtime_error("load_tool.exe went on after SIGINT: " + result.describe());
        return result.exit_code;
    }();
    return status;
}

bool full_run()
{
    return getenv("MERVAX_RELIABILITY_FULL") != nullptr;
}

std::vector<int> child_pids(const fs::path &exe)
{
    return support::host_pids_with_command_line(support::quote_argument(support::windows_path(exe)));
}

bool host_process_running(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or ')', so the last ')' is
    // the one that ends it: in "12 (a) b) S 1" the state is the S two characters on. A pid without
    // a stat file gives an empty string and thus false.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

WaitingRun::WaitingRun(const support::TestFolder &folder, const fs::path &exe, const fs::path &temp,
                       support::RunOptions options)
{
    // Numbers the runs of this process, so that two in the same folder get different markers and
    // ready files.
    static int runs;
    std::string name = "waiting-" + std::to_string(++runs);
    std::string marker = unique_marker(folder, name);
    fs::path ready = folder.scratch() / (name + ".ready");
    options.command_line = support::marked_command_line(
        marker, {"--touch", support::windows_path(ready), "--wait-file", support::windows_path(folder / "never"),
                 "120000"});
    options.temp = temp;
    options.timeout_ms = std::max(options.timeout_ms, 180000);
    // Taken before the start, because children of earlier runs of the same exe match the same
    // command line; whatever is new afterwards belongs to this run.
    std::vector<int> earlier = child_pids(exe);
    run_ = std::make_unique<support::BackgroundRun>(folder, exe, options);
    // A run that ends early also stops the wait, and the check below then reports it.
    if (!support::wait_until([&] { return fs::exists(ready) || run_->finished(); }, std::chrono::seconds(120))) {
        why_not_ = "the application did not get going in 120 s";
        return;
    }
    if (run_->finished()) {
        why_not_ = "the run ended before its application was ready";
        return;
    }
    std::vector<int> parents = support::host_pids_with_command_line(marker);
    std::vector<int> children;
    for (int pid : child_pids(exe))
        if (std::find(earlier.begin(), earlier.end(), pid) == earlier.end())
            children.push_back(pid);
    // On any other count both pids stay 0, so running() is false and why_not() gives the counts.
    if (parents.size() != 1 || children.size() != 1) {
        why_not_ = "found " + std::to_string(parents.size()) + " parents and " + std::to_string(children.size()) +
                   " children";
        return;
    }
    parent_pid_ = parents[0];
    child_pid_ = children[0];
}

std::vector<fs::path> leave_killed_runs(const support::TestFolder &folder, const fs::path &exe, const fs::path &temp,
                                        int count, long *child_end_ms)
{
    auto folders_in = [&] {
        std::vector<fs::path> folders;
        for (const auto &item : fs::directory_iterator(temp))
            folders.push_back(item.path());
        return folders;
    };
    std::vector<fs::path> before = folders_in();
    std::vector<std::unique_ptr<WaitingRun>> runs;
    for (int i = 0; i < count; i++) {
        runs.push_back(std::make_unique<WaitingRun>(folder, exe, temp));
        if (!runs.back()->running())
            throw std::runtime_error("no run to kill: " + runs.back()->why_not());
    }
    for (auto &run : runs) {
        auto killed = clock_type::now();
        kill(run->parent_pid(), SIGKILL);
        bool ended = support::wait_until([&] { return !host_process_running(run->child_pid()); }, child_end_limit);
        // Each pass overwrites the value, so with several runs the caller gets that of the last
        // one killed.
        if (child_end_ms != nullptr)
            *child_end_ms = ended ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          clock_type::now() - killed)
                                                          .count())
                                  : -1;
        // Ends a child that outlived the limit, so that it does not go on waiting after the
        // measurement.
        if (!ended)
            kill(run->child_pid(), SIGKILL);
        run->wait();
    }
    std::vector<fs::path> left;
    for (const fs::path &path : folders_in())
        if (std::find(before.begin(), before.end(), path) == before.end())
            left.push_back(path);
    // One new folder per run is required, which also makes element 0 valid for leave_killed_run.
    if (left.size() != static_cast<size_t>(count))
        throw std::runtime_error(std::to_string(count) + " killed runs left " + std::to_string(left.size()) +
                                 " folders in " + temp.string());
    return left;
}

std::vector<fs::path> leave_killed_runs(const support::TestFolder &folder, const fs::path &exe, const fs::path &temp,
                                        int count)
{
    return leave_killed_runs(folder, exe, temp, count, nullptr);
}

fs::path leave_killed_run(const support::TestFolder &folder, const fs::path &exe, const fs::path &temp,
                          long *child_end_ms)
{
    return leave_killed_runs(folder, exe, temp, 1, child_end_ms)[0];
}

} // namespace reliability
