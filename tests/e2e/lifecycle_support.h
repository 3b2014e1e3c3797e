// What the lifecycle tests add to e2e_support.h: their Windows-side fixtures
// (lifecycle.dll, lifecycle_tool.exe), reading their output, and sending a
// real Ctrl+C to a launcher that runs under Wine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace lifecycle {

namespace fs = e2e::fs;

fs::path tool_exe(); // tests/apps/lifecycle_tool.exe in the Windows tree

// root/DIR with lifecycle.dll as the application library and probe.dll
// beside it (lifecycle.dll hands the probe what it does not know itself),
// plus the given files.
fs::path lifecycle_app(const e2e::TestFolder &folder, std::string_view dir = "app", const e2e::Tree &more = {});
// Packs such a folder into root/NAME.
fs::path pack_lifecycle(const e2e::TestFolder &folder, std::string_view name = "app.exe", const e2e::Tree &more = {});

// CommandLineToArgvW of each command line, as lifecycle_tool.exe gets it from
// the system under this Wine.
std::vector<std::vector<std::string>> split_command_lines(const e2e::TestFolder &folder,
                                                          const std::vector<std::string> &lines);
// GetShortPathNameW of a Windows path.
std::string short_path(const e2e::TestFolder &folder, const std::string &windows_path);
// GetFileAttributesW of a Windows path, as this Wine reports it.
std::optional<uint32_t> attributes(const e2e::TestFolder &folder, const std::string &windows_path);

// The probe's argv[0..argc-1] from --print-args.
std::vector<std::string> probe_arguments(std::string_view out);

// The lines that lifecycle.dll's --launch NAME printed: from launch=NAME up
// to (without) the next launch= line.
std::string launch_section(std::string_view out, std::string_view name);

// The folder part of a Windows path (before the last backslash).
std::string windows_folder(std::string_view path);
// The last component of a Windows path.
std::string windows_name(std::string_view path);

// A real console interruption: Wine turns SIGINT to a process's unix side
// into CTRL_C_EVENT for its console handlers. The launcher's unix process is
// found by its command line, which Wine shows in /proc/PID/cmdline.
// Every host pid whose command line begins with `start`.
std::vector<int> host_pids_with_command_line(std::string_view start);

} // namespace lifecycle
