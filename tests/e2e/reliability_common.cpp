// The shared pieces of reliability_common.h.
#include "tests/e2e/reliability_common.h"

#include <signal.h>
#include <stdlib.h>

#include <stdexcept>

namespace reliability {

fs::path app_dll() { return support::fixture_app("reliability_app"); }
fs::path plant_dll() { return support::fixture_app("reliability_plant"); }

fs::path reliability_app(const support::TestFolder &folder, const support::Tree &more, std::string_view dir)
{
    support::Tree files = more;
    files["reliability_app.dll"] = support::read_file(app_dll());
    support::write_tree(folder / dir, files);
    return folder / dir;
}

std::string unique_marker(const support::TestFolder &folder, std::string_view what)
{
    return "reliability-" + std::string(what) + "-" + folder.path().filename().string();
}

uint32_t ctrl_c_status()
{
    static const uint32_t status = [] {
        support::TestFolder folder;
        fs::path held = folder / "held";
        std::string marker = unique_marker(folder, "calibration");
        support::RunOptions options;
        options.command_line = support::marked_command_line(marker, {"hold", support::windows_path(held), "30000"});
        options.timeout_ms = 40000;
        support::BackgroundRun run(folder, support::load_tool(), options);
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

} // namespace reliability
