// What the lifecycle tests add to the toolkit: their Windows-side fixtures
// (lifecycle.dll, lifecycle_tool.exe) and reading what they print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/locations.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace lifecycle {

namespace fs = support::fs;

fs::path tool_exe(); // lifecycle_tool.exe in the Windows tree

// root/DIR with lifecycle.dll as the application library, probe.dll beside
// it as a second library of the folder, and the given files.
fs::path lifecycle_app(const support::TestFolder &folder, std::string_view dir = "app", const support::Tree &more = {});
// Packs such a folder into root/NAME.
fs::path pack_lifecycle(const support::TestFolder &folder, std::string_view name = "app.exe",
                        const support::Tree &more = {});

// The probe's commands packed as a library (probe.dll, --library) or as a
// program (probe_program.exe, --program: console subsystem unless extra says
// otherwise), with the files of `more` beside it, in root/NAME.
enum class AppKind { library, program };
const char *kind_name(AppKind kind);
fs::path pack_probe(const support::TestFolder &folder, AppKind kind, std::string_view name = "app.exe",
                    const std::vector<std::string> &extra = {}, const support::Tree &more = {});

// What the probe's --load-library (or --load-library-ex) prints when the
// load got the carried helper2.dll (tests/apps/helper.cpp), or a module
// that passes its marker on, at run_folder\\relative.
std::string carried_helper_load(const std::string &run_folder, const std::string &relative);

// A run whose application touches a file once it runs and then waits (two
// minutes at the most) for a file that the test makes, or this object when
// it goes, whichever way the test ends. The run's folder is in TEMP while
// it waits.
class HeldRun {
public:
    HeldRun(const support::TestFolder &folder, const fs::path &exe, const std::vector<std::string> &after = {});
    ~HeldRun();
    HeldRun(const HeldRun &) = delete;
    HeldRun &operator=(const HeldRun &) = delete;
    // Waits until the application runs (a minute at the most).
    bool wait_until_running() const;
    // Lets the application go on with `after` and returns the run's result.
    support::RunResult release();

private:
    fs::path ready_, release_;
    support::BackgroundRun run_;
};

// CommandLineToArgvW of each command line, as lifecycle_tool.exe gets it from
// the system under this Wine.
std::vector<std::vector<std::string>> split_command_lines(const support::TestFolder &folder,
                                                          const std::vector<std::string> &lines);
// GetShortPathNameW of a Windows path.
std::string short_path(const support::TestFolder &folder, const std::string &windows_path);
// GetFileAttributesW of a Windows path, as this Wine reports it.
std::optional<uint32_t> attributes(const support::TestFolder &folder, const std::string &windows_path);

// The probe's argv[0..argc-1] from --print-args.
std::vector<std::string> probe_arguments(std::string_view out);

// The lines that lifecycle.dll's --launch NAME printed: from launch=NAME up
// to (without) the next launch= line.
std::string launch_section(std::string_view out, std::string_view name);

// The folder part of a Windows path (before the last backslash).
std::string windows_folder(std::string_view path);
// The last component of a Windows path.
std::string windows_name(std::string_view path);

} // namespace lifecycle
