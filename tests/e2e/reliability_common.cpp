// The shared pieces of reliability_common.h.
#include "tests/e2e/reliability_common.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace reliability {

namespace {

fs::path windows_output(const char *relative)
{
    fs::path path = e2e::windows_build_root() / relative;
    if (!fs::exists(path))
        throw std::runtime_error(path.string() + " is missing: build the Windows tree first (make build)");
    return path;
}

} // namespace

fs::path app_dll() { return e2e::fixture_app("reliability_app"); }
fs::path plant_dll() { return e2e::fixture_app("reliability_plant"); }
fs::path load_tool() { return windows_output("tests/stress/load_tool.exe"); }

fs::path reliability_app(const e2e::TestFolder &folder, const e2e::Tree &more, std::string_view dir)
{
    e2e::Tree files = more;
    files["reliability_app.dll"] = e2e::read_file(app_dll());
    e2e::write_tree(folder / dir, files);
    return folder / dir;
}

std::string marked_command_line(const std::string &marker, const std::vector<std::string> &args)
{
    std::string line = marker;
    for (const auto &arg : args)
        line.append(" ").append(e2e::quote_argument(arg));
    return line;
}

std::string unique_marker(const e2e::TestFolder &folder, std::string_view what)
{
    return "reliability-" + std::string(what) + "-" + folder.path().filename().string();
}

std::vector<int> host_pids_with_command_line(std::string_view start)
{
    std::vector<int> pids;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.size() > start.size() && line.compare(0, start.size(), start) == 0 &&
            (line[start.size()] == '\0' || line[start.size()] == ' '))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

BackgroundRun::BackgroundRun(const e2e::TestFolder &folder, const fs::path &exe, e2e::RunOptions options)
{
    future_ = std::async(std::launch::async, [this, &folder, exe, options] {
        e2e::RunResult result = folder.run(exe, options);
        ended_at_ = clock_type::now();
        return result;
    });
}

e2e::RunResult BackgroundRun::wait()
{
    return future_.get();
}

bool BackgroundRun::finished() const
{
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds limit)
{
    auto deadline = clock_type::now() + limit;
    while (!ready()) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int interrupt(const std::string &marker)
{
    int sent = 0;
    for (int pid : host_pids_with_command_line(marker))
        if (kill(pid, SIGINT) == 0)
            sent++;
    return sent;
}

uint32_t ctrl_c_status()
{
    static const uint32_t status = [] {
        e2e::TestFolder folder;
        fs::path held = folder / "held";
        std::string marker = unique_marker(folder, "calibration");
        e2e::RunOptions options;
        options.command_line = marked_command_line(marker, {"hold", e2e::windows_path(held), "30000"});
        options.timeout_ms = 40000;
        BackgroundRun run(folder, load_tool(), options);
        if (!wait_until([&] { return fs::exists(held); }, std::chrono::seconds(30)) || interrupt(marker) != 1)
            throw std::runtime_error("cannot interrupt load_tool.exe to learn the Ctrl+C status");
        e2e::RunResult result = run.wait();
        if (result.timed_out)
            throw std::runtime_error("load_tool.exe went on after SIGINT: " + result.describe());
        return result.exit_code;
    }();
    return status;
}

std::string describe_folder(const fs::path &temp)
{
    std::ostringstream text;
    text << "in " << temp << ":";
    for (const auto &name : e2e::list_folder(temp))
        text << "\n  " << name;
    return text.str();
}

SmallFileSystem::SmallFileSystem(const fs::path &where, const std::string &options) : where_(where)
{
    fs::create_directories(where);
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0)
        mounted_ = true;
    else
        reason_ = "cannot mount a tmpfs with " + options + ": " + strerror(errno);
}

SmallFileSystem::~SmallFileSystem()
{
    if (mounted_)
        umount2(where_.c_str(), MNT_DETACH);
}

bool full_run()
{
    return getenv("MERVAX_RELIABILITY_FULL") != nullptr;
}

} // namespace reliability
