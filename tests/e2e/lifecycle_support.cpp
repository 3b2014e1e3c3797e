// The lifecycle tests' additions to the toolkit: their fixtures and their
// output.
#include "tests/e2e/lifecycle_support.h"

#include <stdexcept>

#include "tests/driver/wire_text.h"

namespace lifecycle {

fs::path tool_exe() { return support::fixture_tool("lifecycle_tool"); }

fs::path lifecycle_app(const support::TestFolder &folder, std::string_view dir, const support::Tree &more)
{
    fs::path app = folder.probe_app(more, dir);
    support::write_file(app / "lifecycle.dll", support::read_file(support::fixture_app("lifecycle")));
    return app;
}

fs::path pack_lifecycle(const support::TestFolder &folder, std::string_view name, const support::Tree &more)
{
    std::string dir = "app-" + std::string(name);
    return support::pack_build(lifecycle_app(folder, dir, more), folder / name, {"--library", "lifecycle.dll", "-q"});
}

const char *kind_name(AppKind kind) { return kind == AppKind::library ? "library" : "program"; }

fs::path pack_probe(const support::TestFolder &folder, AppKind kind, std::string_view name,
                    const std::vector<std::string> &extra)
{
    std::string dir = "app-" + std::string(name);
    std::vector<std::string> options = {"-q"};
    fs::path app;
    if (kind == AppKind::library) {
        app = folder.probe_app({}, dir);
    } else {
        app = folder / dir;
        support::write_tree(app, {{"probe_program.exe", support::read_file(support::fixture_tool("probe_program"))}});
        options.insert(options.end(), {"--program", "probe_program.exe"});
    }
    options.insert(options.end(), extra.begin(), extra.end());
    return support::pack_build(app, folder / name, options);
}

// Runs lifecycle_tool.exe with arguments and returns its standard output.
static std::string run_tool(const support::TestFolder &folder, const std::vector<std::string> &arguments)
{
    support::RunResult run = folder.run(tool_exe(), {.args = arguments});
    if (run.exit_code != 0)
        throw std::runtime_error("lifecycle_tool.exe failed: " + run.describe());
    return run.out;
}

std::vector<std::vector<std::string>> split_command_lines(const support::TestFolder &folder,
                                                          const std::vector<std::string> &lines)
{
    std::string file;
    for (const auto &line : lines)
        file += wire::percent_encode(line) + "\n";
    fs::path list = folder.scratch() / "command-lines.txt";
    support::write_file(list, file);

    std::vector<std::vector<std::string>> splits;
    for (const auto &line : support::lines_of(run_tool(folder, {"split", support::windows_path(list)}))) {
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

std::string short_path(const support::TestFolder &folder, const std::string &windows_path)
{
    std::string out = run_tool(folder, {"short", windows_path});
    auto value = support::probe_value(out, "short");
    if (!value)
        throw std::runtime_error("lifecycle_tool.exe short " + windows_path + ": " + out);
    return *value;
}

std::optional<uint32_t> attributes(const support::TestFolder &folder, const std::string &windows_path)
{
    auto value = support::probe_value(run_tool(folder, {"attributes", windows_path}), "attributes");
    if (!value)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(*value, nullptr, 16));
}

std::vector<std::string> probe_arguments(std::string_view out)
{
    std::vector<std::string> arguments;
    auto count = support::probe_value(out, "argc");
    if (!count)
        return arguments;
    for (int i = 0; i < std::stoi(*count); i++) {
        auto value = support::probe_value(out, "argv[" + std::to_string(i) + "]");
        arguments.push_back(value ? *value : "<missing argv[" + std::to_string(i) + "]>");
    }
    return arguments;
}

std::string launch_section(std::string_view out, std::string_view name)
{
    std::string section;
    bool inside = false;
    for (const auto &line : support::lines_of(out)) {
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

} // namespace lifecycle
