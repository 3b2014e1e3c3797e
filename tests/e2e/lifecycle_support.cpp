// The lifecycle tests' additions to the end-to-end support: their fixtures,
// their output, and finding a launcher's unix process for a real Ctrl+C.
#include "tests/e2e/lifecycle_support.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/driver/wire_text.h"

namespace lifecycle {

fs::path tool_exe()
{
    fs::path path = e2e::windows_build_root() / "tests/apps/lifecycle_tool.exe";
    if (!fs::exists(path))
        throw std::runtime_error(path.string() + " is missing: build the Windows tree first (make build)");
    return path;
}

fs::path lifecycle_app(const e2e::TestFolder &folder, std::string_view dir, const e2e::Tree &more)
{
    fs::path app = folder.probe_app(more, dir);
    e2e::write_file(app / "lifecycle.dll", e2e::read_file(e2e::fixture_app("lifecycle")));
    return app;
}

fs::path pack_lifecycle(const e2e::TestFolder &folder, std::string_view name, const e2e::Tree &more)
{
    std::string dir = "app-" + std::string(name);
    return e2e::pack_build(lifecycle_app(folder, dir, more), folder / name, {"--library", "lifecycle.dll", "-q"});
}

// Runs lifecycle_tool.exe with arguments and returns its standard output.
static std::string run_tool(const e2e::TestFolder &folder, const std::vector<std::string> &arguments)
{
    e2e::RunResult run = folder.run(tool_exe(), {.args = arguments});
    if (run.exit_code != 0)
        throw std::runtime_error("lifecycle_tool.exe failed: " + run.describe());
    return run.out;
}

std::vector<std::vector<std::string>> split_command_lines(const e2e::TestFolder &folder,
                                                          const std::vector<std::string> &lines)
{
    std::string file;
    for (const auto &line : lines)
        file += wire::percent_encode(line) + "\n";
    fs::path list = folder.scratch() / "command-lines.txt";
    e2e::write_file(list, file);

    std::vector<std::vector<std::string>> splits;
    for (const auto &line : e2e::lines_of(run_tool(folder, {"split", e2e::windows_path(list)}))) {
        if (line.rfind("line=", 0) == 0) {
            splits.emplace_back();
        } else if (line.rfind("argv[", 0) == 0 && !splits.empty()) {
            splits.back().push_back(wire::percent_decode(line.substr(line.find('=') + 1)));
        } else {
            throw std::runtime_error("lifecycle_tool.exe split: unexpected line " + line);
        }
    }
    if (splits.size() != lines.size())
        throw std::runtime_error("lifecycle_tool.exe split gave " + std::to_string(splits.size()) + " splits for " +
                                 std::to_string(lines.size()) + " lines");
    return splits;
}

std::string short_path(const e2e::TestFolder &folder, const std::string &windows_path)
{
    std::string out = run_tool(folder, {"short", windows_path});
    auto value = e2e::probe_value(out, "short");
    if (!value)
        throw std::runtime_error("lifecycle_tool.exe short " + windows_path + ": " + out);
    return *value;
}

std::optional<uint32_t> attributes(const e2e::TestFolder &folder, const std::string &windows_path)
{
    auto value = e2e::probe_value(run_tool(folder, {"attributes", windows_path}), "attributes");
    if (!value)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(*value, nullptr, 16));
}

std::vector<std::string> probe_arguments(std::string_view out)
{
    std::vector<std::string> arguments;
    auto count = e2e::probe_value(out, "argc");
    if (!count)
        return arguments;
    for (int i = 0; i < std::stoi(*count); i++) {
        auto value = e2e::probe_value(out, "argv[" + std::to_string(i) + "]");
        arguments.push_back(value ? *value : "<missing argv[" + std::to_string(i) + "]>");
    }
    return arguments;
}

std::string launch_section(std::string_view out, std::string_view name)
{
    std::string section;
    bool inside = false;
    for (const auto &line : e2e::lines_of(out)) {
        if (line.rfind("launch=", 0) == 0)
            inside = wire::percent_decode(line.substr(7)) == name;
        else if (inside)
            section += line + "\n";
    }
    return section;
}

std::string windows_folder(std::string_view path)
{
    size_t cut = path.rfind('\\');
    return std::string(cut == std::string_view::npos ? path : path.substr(0, cut));
}

std::string windows_name(std::string_view path)
{
    size_t cut = path.rfind('\\');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::vector<int> host_pids_with_command_line(std::string_view start)
{
    std::vector<int> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != 0)
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string command = text.str();
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.rfind(start, 0) == 0)
            pids.push_back(static_cast<int>(pid));
    }
    closedir(proc);
    return pids;
}

} // namespace lifecycle
