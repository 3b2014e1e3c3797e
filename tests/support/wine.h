// Running Windows programs under Wine for the tests, through the Windows
// tree's driver.exe, which reports what the host cannot see: the full 32-bit
// exit code and the process id, with standard output and standard error in
// files of their own. Also the path and command-line forms the programs
// need, and the system's error texts.
//
// A start that Wine itself gives up on (the new process died before it ran,
// which happens under heavy load) is tried again; any other start failure
// is a failure of the test, named with its error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/processes.h"

namespace support {

namespace fs = std::filesystem;

// The line end of the launcher's messages: its C runtime writes standard
// output and standard error in text mode.
inline constexpr std::string_view line_end = "\r\n";

// Wine's drive Z: is the host's root, so every absolute host path has a
// Windows form "Z:\...". host_path also maps other drives into the prefix.
std::string windows_path(const fs::path &host);
fs::path host_path(std::string_view windows);

struct RunOptions {
    std::vector<std::string> args{};           // appended to "EXE" with Windows quoting
    std::optional<std::string> command_line{}; // exact command line; replaces EXE and args
    bool clear_env = false;                    // start from an empty environment
    std::vector<EnvChange> env{};              // applied in order, after TEMP/TMP
    std::optional<fs::path> temp{};            // host folder given as TEMP and TMP;
                                               // TestFolder::run defaults it to temp()
    std::optional<fs::path> cwd{};
    int timeout_ms = 60000; // the driver ends the program and all it started
    bool no_std_handles = false; // three null handles: out and err stay empty
    bool pipes = false; // pipes read on threads instead of plain file handles
    // Once something is at signal_when (a host path the test makes when the
    // program is ready for it): "terminate" (the program alone, exit
    // 0xDEAD), "ctrl_c" or "ctrl_break".
    std::optional<std::string> signal{};
    fs::path signal_when{};
};

struct RunResult {
    std::string out, err;   // the program's standard output and error, as bytes
    uint32_t exit_code = 0; // all 32 bits
    bool timed_out = false;
    bool signal_sent = false;
    uint32_t pid = 0;
    std::string report; // the driver's own output, for diagnostics
    std::string describe() const;
};

// Runs exe, writing the driver's files into scratch (which must exist).
// Throws std::runtime_error when the program cannot be started.
RunResult run_windows(const fs::path &exe, const RunOptions &options, const fs::path &scratch);

// Whether a CreateProcessW error under Wine says that Wine gave up on the
// new process before it ran (and a second try may well succeed) rather than
// anything about the program.
bool is_transient_start_error(uint32_t code);
// How many starts a test gives a program that Wine gave up on, and the pause
// before the next one.
inline constexpr int start_attempts = 3;
void pause_before_start_again(int attempt);

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string quote_argument(std::string_view argument);
// "EXE" followed by the quoted arguments.
std::string command_line(const fs::path &exe, const std::vector<std::string> &args);
// A command line whose argument 0 is `marker` as it is (a text no other
// process has), so that the host process of the instance started with it can
// be found and told from its child, whose argument 0 is the module path.
std::string marked_command_line(std::string_view marker, const std::vector<std::string> &args);

// The system's text for an error code, as FormatMessageW gives it under this
// Wine (line ends included).
std::string system_message(uint32_t code);
// The line that the launcher's failure with the system's error prints for
// message and code.
std::string os_error_line(std::string_view message, uint32_t code);

} // namespace support
