// What the reliability end-to-end tests share: their Windows-side fixtures
// (reliability_app.dll, reliability_plant.dll, load_tool.exe), the exit
// status of a process that Ctrl+C ended, and the switch to the long forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/locations.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace reliability {

namespace fs = support::fs;
using clock_type = support::BackgroundRun::clock_type;

inline double seconds_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

fs::path app_dll();   // reliability_app.dll in the Windows tree
fs::path plant_dll(); // reliability_plant.dll

// root/DIR holding reliability_app.dll and the given files.
fs::path reliability_app(const support::TestFolder &folder, const support::Tree &more = {},
                         std::string_view dir = "app");

// A marker unique to the running test and `what`, for
// support::marked_command_line.
std::string unique_marker(const support::TestFolder &folder, std::string_view what);

// The exit status that the system's default handling gives a process ended
// by Ctrl+C, found once by interrupting load_tool.exe: 0xC000013A on
// Windows; Wine 8 ends such a process with 0.
uint32_t ctrl_c_status();

// Set to run the long forms: 500 runs in a row, the deepest payload entry.
bool full_run();

} // namespace reliability
