// The driver under Wine, as wine.h describes.
#include "tests/support/wine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/driver/wire_text.h"
#include "tests/support/files.h"
#include "tests/support/locations.h"
#include "tests/support/run_output.h"

namespace support {

namespace {

// Only the value is percent-encoded; the key is written as it is and must be a plain word.
std::string wire_line(const std::string &key, std::string_view value)
{
    return key + " " + wire::percent_encode(value) + "\n";
}

// Describes one run to the driver, one setting per line. The order of the environment lines
// matters: clearing comes first, then TEMP and TMP, then the test's own changes, so that a test
// can still override or remove either of the two.
std::string driver_spec(const fs::path &exe, const RunOptions &options, const fs::path &out_path,
                        const fs::path &err_path)
{
    std::string spec = wire_line("exe", windows_path(exe));
    spec += wire_line("cmdline", options.command_line ? *options.command_line : command_line(exe, options.args));
    if (options.clear_env)
        spec += "env_clear\n";
    if (options.temp) {
        spec += wire_line("env_set", "TEMP=" + windows_path(*options.temp));
        spec += wire_line("env_set", "TMP=" + windows_path(*options.temp));
    }
    // A change without a value becomes env_unset, which differs from setting the variable to an
    // empty string.
    for (const auto &change : options.env)
        spec += change.value ? wire_line("env_set", change.name + "=" + *change.value)
                             : wire_line("env_unset", change.name);
    if (options.cwd)
        spec += wire_line("cwd", windows_path(*options.cwd));
    spec += "timeout_ms " + std::to_string(options.timeout_ms) + "\n";
    spec += wire_line("stdout", windows_path(out_path));
    spec += wire_line("stderr", windows_path(err_path));
    spec += options.pipes ? "capture pipe\n" : "capture file\n";
    if (options.no_std_handles)
        spec += "no_std_handles\n";
    // The signal word goes unencoded between two blanks; only the path after it is encoded.
    if (options.signal)
        spec += "signal " + *options.signal + " " + wire::percent_encode(windows_path(options.signal_when)) + "\n";
    return spec;
}

std::string join_arguments(std::string line, const std::vector<std::string> &args)
{
    for (const auto &a : args)
        line.append(" ").append(quote_argument(a));
    return line;
}

} // namespace

std::string windows_path(const fs::path &host)
{
    // A relative path is taken from the current folder and dots are resolved in the text alone,
    // without following links: "/tmp/a/../b.txt" becomes "Z:\tmp\b.txt".
    std::string text = fs::absolute(host).lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return "Z:" + text;
}

fs::path host_path(std::string_view windows)
{
    std::string text(windows);
    std::replace(text.begin(), text.end(), '\\', '/');
    // A path without a drive skips this block and only has its separators changed.
    if (text.size() >= 2 && text[1] == ':') {
        char drive = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
        std::string rest = text.substr(2);
        if (drive == 'z')
            return rest.empty() ? fs::path("/") : fs::path(rest);
        // Wine keeps its drives as lower-case links in dosdevices, so "C:\windows\x" becomes
        // "<prefix>/dosdevices/c:/windows/x". The separator after the colon is cut off because
        // joining an absolute path with operator/ would discard the prefix.
        return wine_prefix() / "dosdevices" / (std::string(1, drive) + ":") / rest.substr(rest.empty() ? 0 : 1);
    }
    return text;
}

std::string RunResult::describe() const
{
    char code[16];
    snprintf(code, sizeof code, "0x%08x", exit_code);
    std::ostringstream text;
    text << "exit " << code << " (" << exit_code << ")" << (timed_out ? " TIMED OUT" : "") << ", pid " << pid
         << "\n--- stdout ---\n"
         << out << "\n--- stderr ---\n"
         << err << "\n--- driver ---\n"
         << report;
    return text.str();
}

bool is_transient_start_error(uint32_t code)
{
    // 1359 (ERROR_INTERNAL_ERROR): Wine's NtCreateUserProcess found the new
    // process gone before it had finished starting, with no exit code of its
    // own: its Unix side ended before any of the program ran (the host
    // failed Wine's fork or exec of it, or it was killed while starting;
    // killing a starting process gives exactly this error). 8
    // (ERROR_NOT_ENOUGH_MEMORY) and 1450 (ERROR_NO_SYSTEM_RESOURCES): the
    // host had no room for another process just then.
    return code == 1359 || code == 8 || code == 1450;
}

void pause_before_start_again(int attempt)
{
    // 1 s, then 3 s: long enough for a burst of process starts to pass.
    std::this_thread::sleep_for(std::chrono::seconds(attempt == 1 ? 1 : 3));
}

// Writes the spec once, then starts the driver up to start_attempts times. Only two outcomes lead
// to another start: a transient start error, and a driver that failed without any output. Anything
// else returns a result or throws, so a program that ran and failed is never run again.
RunResult run_windows(const fs::path &exe, const RunOptions &options, const fs::path &scratch)
{
    // Background runs call this from threads of their own, so the counter is atomic; each call
    // gets its own file names in scratch, "run-0.out" for the first.
    static std::atomic<int> counter{0};
    std::string stem = "run-" + std::to_string(counter++);
    fs::path out_path = scratch / (stem + ".out"), err_path = scratch / (stem + ".err");
    fs::path spec_path = scratch / (stem + ".spec");
    write_file(spec_path, driver_spec(exe, options, out_path, err_path));

    for (int attempt = 1;; attempt++) {
        CommandOptions driver_options;
        // The driver applies the program's limit itself and reports timed_out. The host's limit is
        // a minute longer, 120000 ms for the default 60000, so that it ends only a driver that
        // hangs.
        driver_options.timeout_ms = options.timeout_ms + 60000;
        CommandResult driver = run_command(
            {wine_run_path().string(), driver_path().string(), "--spec", windows_path(spec_path)}, driver_options);
        // Made anew for each attempt, so nothing from a failed start reaches the result.
        RunResult result;
        result.report = driver.describe();
        bool have_exit = false;
        std::optional<uint32_t> start_error;
        // Lines with other keys are ignored. exit= is read as hexadecimal, pid= and start_error=
        // as decimal. A value that is not a number makes std::stoul throw, which ends the run with
        // an exception.
        for (const auto &line : lines_of(driver.out)) {
            if (line.rfind("pid=", 0) == 0)
                result.pid = static_cast<uint32_t>(std::stoul(line.substr(4)));
            else if (line.rfind("exit=", 0) == 0)
                result.exit_code = static_cast<uint32_t>(std::stoul(line.substr(5), nullptr, 16)), have_exit = true;
            else if (line.rfind("timed_out=", 0) == 0)
                result.timed_out = line.substr(10) == "1";
            else if (line.rfind("signal_sent=", 0) == 0)
                result.signal_sent = line.substr(12) == "1";
            else if (line.rfind("start_error=", 0) == 0)
                start_error = static_cast<uint32_t>(std::stoul(line.substr(12)));
        }
        // With three attempts this retries after the first and second; the third falls through to
        // the throw below.
        if (start_error && is_transient_start_error(*start_error) && attempt < start_attempts) {
            fprintf(stderr, "support: Wine gave up starting %s (CreateProcessW error %u); trying again\n",
                    exe.c_str(), *start_error);
            pause_before_start_again(attempt);
            continue;
        }
        // An error that is not transient throws on the first attempt. A transient one gets here
        // only when the attempts are used up, so the number in the message is start_attempts.
        if (start_error)
            throw std::runtime_error("driver.exe could not start " + exe.string() + ": CreateProcessW error " +
                                     std::to_string(*start_error) +
                                     (is_transient_start_error(*start_error)
                                          ? " (Wine gave up on the new process " + std::to_string(attempt) + " times)"
                                          : "") +
                                     "\n" + result.report);
        // Wine itself ended the driver before the driver had said anything
        // (not even the pid of what it started): nothing of the program
        // under test ran on the driver's behalf, so the run starts again.
        if (driver.status != 0 && !have_exit && driver.out.empty() && driver.err.empty() &&
            attempt < start_attempts) {
            fprintf(stderr, "support: Wine ended driver.exe (status %d) before it reported on %s; trying again\n",
                    driver.status, exe.c_str());
            pause_before_start_again(attempt);
            continue;
        }
        // have_exit is needed besides the status: without an exit line, exit_code would still be 0
        // and look like success.
        if (driver.status != 0 || !have_exit)
            throw std::runtime_error("driver.exe did not run " + exe.string() + ": " + result.report);
        // A program started without standard handles gets no files.
        if (!options.no_std_handles) {
            result.out = read_file(out_path);
            result.err = read_file(err_path);
        }
        return result;
    }
}

std::string quote_argument(std::string_view argument)
{
    // Plain arguments stay unquoted. An empty one must become "" or it would vanish from the
    // command line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string quoted = "\"";
    // Windows treats backslashes as special only in front of a quote, so a run of them is counted
    // and written once the character after it is known.
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        // Before a quote, n backslashes become 2n+1: n pairs that read back as themselves, and one
        // that escapes the quote. One backslash and a quote thus become three backslashes and a
        // quote. Before other characters they stay as they are.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

std::string command_line(const fs::path &exe, const std::vector<std::string> &args)
{
    return join_arguments(quote_argument(windows_path(exe)), args);
}

std::string marked_command_line(std::string_view marker, const std::vector<std::string> &args)
{
    // The marker is not quoted, so the command line begins with exactly this text, which is what
    // host_pids_with_command_line compares. A blank in it would end argument 0 early.
    return join_arguments(std::string(marker), args);
}

std::string system_message(uint32_t code)
{
    CommandResult driver =
        run_command({wine_run_path().string(), driver_path().string(), "--format-message", std::to_string(code)},
                    {.timeout_ms = 60000});
    // Only a text= line decides success; the driver's exit status is not checked but appears in
    // the exception through describe().
    for (const auto &line : lines_of(driver.out))
        if (line.rfind("text=", 0) == 0)
            return wire::percent_decode(line.substr(5));
    throw std::runtime_error("no system text for error " + std::to_string(code) + ": " + driver.describe());
}

std::string os_error_line(std::string_view message, uint32_t code)
{
    std::string text = system_message(code);
    // The system's text ends with its own line end, which has to go before the closing bracket:
    // message "m", code 2 and text "T.\r\n" give "m ([Error 2] T.)" and then line_end.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return std::string(message) + " ([Error " + std::to_string(code) + "] " + text + ")" + std::string(line_end);
}

} // namespace support
