// Host processes for the tests: running a program with its two streams kept
// apart (or on a pseudo-terminal), its environment and working folder
// changed and a time limit; and finding and signalling processes by their
// command line, which is how a test reaches a launcher's Unix process under
// Wine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

namespace fs = std::filesystem;

struct EnvChange {
    std::string name;
    std::optional<std::string> value{}; // nothing: remove the variable
};

struct CommandOptions {
    std::optional<fs::path> cwd{};
    std::vector<EnvChange> env{}; // applied in order
    // Standard output and error both go to a pseudo-terminal, and come back
    // in CommandResult::err; for what a program shows only on a terminal.
    bool on_terminal = false;
    int timeout_ms = 180000; // then the program's whole process group is killed
};

struct CommandResult {
    int status = -1;        // exit status, or 128 + signal number
    bool timed_out = false; // killed after the timeout
    std::string out, err;   // standard output and standard error
    std::string describe() const;
};

// Runs argv[0] (looked up in PATH) with standard input from /dev/null, in a
// process group of its own.
CommandResult run_command(const std::vector<std::string> &argv, const CommandOptions &options = {});

// Host pids of the processes whose command line (as /proc/PID/cmdline
// shows it, which Wine sets to the Windows command line) begins with the
// word `start`: followed by a NUL, a blank or nothing.
std::vector<int> host_pids_with_command_line(std::string_view start);

// Sends signal_number to every process that host_pids_with_command_line
// finds; returns how many it reached. Under Wine, SIGINT to a process's Unix
// side reaches its console handlers as CTRL_C_EVENT.
int signal_processes(std::string_view start, int signal_number);

} // namespace support
