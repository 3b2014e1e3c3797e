// The lifecycle tests' additions to the toolkit: their fixtures and their
// output.
#include "tests/e2e/lifecycle_support.h"

#include <stdexcept>

#include "tests/driver/wire_text.h"

namespace lifecycle {

fs::path tool_exe() { return support::fixture_tool("lifecycle_tool"); }

// probe_app comes first because it returns the folder that lifecycle.dll is then written into.
fs::path lifecycle_app(const support::TestFolder &folder, std::string_view dir, const support::Tree &more)
{
    fs::path app = folder.probe_app(more, dir);
    support::write_file(app / "lifecycle.dll", support::read_file(support::fixture_app("lifecycle")));
    return app;
}

fs::path pack_lifecycle(const support::TestFolder &folder, std::string_view name, const support::Tree &more)
{
    // The input folder takes the output's name, so "app.exe" is packed from "app-app.exe", and
    // packs under different names in one test folder keep their inputs apart.
    std::string dir = "app-" + std::string(name);
    return support::pack_build(lifecycle_app(folder, dir, more), folder / name, {"--library", "lifecycle.dll", "-q"});
}

std::string carried_helper_load(const std::string &run_folder, const std::string &relative)
{
    // The whole text counts, with its line order and final line end. `relative` must not start
    // with a backslash, since one is put in here.
    return "attached=carried\nloaded=" + run_folder + "\\" + relative + "\nmarker=carried\n";
}

const char *kind_name(AppKind kind) { return kind == AppKind::library ? "library" : "program"; }

fs::path pack_probe(const support::TestFolder &folder, AppKind kind, std::string_view name,
                    const std::vector<std::string> &extra, const support::Tree &more)
{
    const fs::path app = folder / ("app-" + std::string(name));
    support::Tree files = more;
    const std::string first = kind == AppKind::library ? "probe.dll" : "probe_program.exe";
    // Set after `more` is copied, so the probe replaces an entry of the same name there.
    files[first] = support::read_file(kind == AppKind::library ? support::probe_dll()
                                                               : support::fixture_tool("probe_program"));
    support::write_tree(app, files);
    std::vector<std::string> options = {kind == AppKind::library ? "--library" : "--program", first, "-q"};
    // The caller's options follow the fixed ones: {"--subsystem", "windows"} for a program gives
    // --program probe_program.exe -q --subsystem windows.
    options.insert(options.end(), extra.begin(), extra.end());
    return support::pack_build(app, folder / name, options);
}

// The order matters: the ready file has to appear before the wait begins, and `after` has to
// follow the wait, or its commands would run before the test lets go.
static std::vector<std::string> held_arguments(const fs::path &ready, const fs::path &release,
                                               const std::vector<std::string> &after)
{
    std::vector<std::string> args = {"--touch", support::windows_path(ready), "--wait-file",
                                     support::windows_path(release), "120000"};
    args.insert(args.end(), after.begin(), after.end());
    return args;
}

// run_ starts with both paths in its arguments, so it must stay declared after ready_ and
// release_. Its limit of 180000 ms outlasts the application's wait of 120000 ms. The file names
// are fixed, so two held runs in one folder would share them.
HeldRun::HeldRun(const support::TestFolder &folder, const fs::path &exe, const std::vector<std::string> &after)
    : ready_(folder / "held-ready"), release_(folder / "held-release"),
      run_(folder, exe, {.args = held_arguments(ready_, release_, after), .timeout_ms = 180000})
{
}

// The body runs before run_ is destroyed, so the application is already free to go on by then.
// After release() this just writes the same empty file again.
HeldRun::~HeldRun() { support::write_file(release_, ""); }

bool HeldRun::wait_until_running() const
{
    return support::wait_until([&] { return support::file_exists(ready_); }, std::chrono::seconds(60));
}

support::RunResult HeldRun::release()
{
    // Written before the wait, which would otherwise last until the application's own limit ends
    // it.
    support::write_file(release_, "");
    return run_.wait();
}

// Runs lifecycle_tool.exe with arguments and returns its standard output.
static std::string run_tool(const support::TestFolder &folder, const std::vector<std::string> &arguments)
{
    support::RunResult run = folder.run(tool_exe(), {.args = arguments});
    // Callers thus parse only the output of a successful run.
    if (run.exit_code != 0)
        throw std::runtime_error("lifecycle_tool.exe failed: " + run.describe());
    return run.out;
}

std::vector<std::vector<std::string>> split_command_lines(const support::TestFolder &folder,
                                                          const std::vector<std::string> &lines)
{
    std::string file;
    // The tool's input has one command line per row, so a line break inside one has to be encoded.
    for (const auto &line : lines)
        file += wire::percent_encode(line) + "\n";
    fs::path list = folder.scratch() / "command-lines.txt";
    support::write_file(list, file);

    std::vector<std::vector<std::string>> splits;
    for (const auto &line : support::lines_of(run_tool(folder, {"split", support::windows_path(list)}))) {
        if (line.rfind("line=", 0) == 0) {
            // A command line without arguments still gets its own, empty, entry.
            splits.emplace_back();
        } else if (line.rfind("argv[", 0) == 0 && !splits.empty()) {
            // Cut at the first equals sign, so argv[0]=a=b gives a=b.
            splits.back().push_back(wire::percent_decode(line.substr(line.find('=') + 1)));
        } else {
            throw std::runtime_error("lifecycle_tool.exe split: unexpected line " + line);
        }
    }
    // Equal counts let the caller match splits[i] with lines[i].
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
    // A failed tool run has thrown already, so nullopt means that it succeeded but printed no
    // value.
    if (!value)
        return std::nullopt;
    // Read as hexadecimal, with or without a prefix: 0x20 gives 32.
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
        // The placeholder keeps later arguments at their own index and makes a comparison show the
        // gap.
        arguments.push_back(value ? *value : "<missing argv[" + std::to_string(i) + "]>");
    }
    return arguments;
}

std::string launch_section(std::string_view out, std::string_view name)
{
    std::string section;
    bool inside = false;
    for (const auto &line : support::lines_of(out)) {
        // A launch_exit= line doesn't match this prefix and stays in its section. The last section
        // runs to the end of the output.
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
    // Without a backslash the whole path comes back.
    return std::string(cut == std::string_view::npos ? path : path.substr(0, cut));
}

std::string windows_name(std::string_view path)
{
    size_t cut = path.rfind('\\');
    // A path that ends in a backslash gives an empty name. Applied to windows_folder of
    // C:\T\run\probe.dll, this gives run.
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace lifecycle
