// Running host programs and finding processes, as processes.h describes.
#include "tests/support/processes.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

// An unlinked temporary file for one stream of the program.
int stream_file()
{
    char name[] = "/tmp/mervax-test-stream-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(name);
    return fd;
}

std::string read_all(int fd)
{
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// In the forked child, before exec.
void prepare_child(const CommandOptions &options)
{
    // The first Wine process of a prefix starts its wineserver, which keeps
    // descriptors for every thread and open file of every Wine process: 32
    // launchers at once take some 600. The wineserver inherits this limit;
    // with a soft limit of 1024, a common default, a busy test run would run
    // out of them.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (options.cwd && chdir(options.cwd->c_str()) != 0)
        _exit(126);
    for (const EnvChange &change : options.env) {
        if (change.value)
            setenv(change.name.c_str(), change.value->c_str(), 1);
        else
            unsetenv(change.name.c_str());
    }
}

// Waits for child until the deadline, then kills its process group.
int wait_for(pid_t child, int timeout_ms, bool *timed_out)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (true) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            *timed_out = true;
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

std::string CommandResult::describe() const
{
    std::ostringstream text;
    text << "status " << status << (timed_out ? " (timed out)" : "") << "\n--- stdout ---\n"
         << out << "\n--- stderr ---\n"
         << err;
    return text.str();
}

CommandResult run_command(const std::vector<std::string> &argv, const CommandOptions &options)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    CommandResult result;

    if (options.on_terminal) {
        int terminal = -1;
        pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child < 0)
            throw std::runtime_error("forkpty failed");
        if (child == 0) {
            prepare_child(options);
            execvp(args[0], args.data());
            _exit(127);
        }
        // Read until the child closes the terminal (EIO on Linux); the child
        // leads a session and a process group of its own.
        char buffer[4096];
        for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
            result.err.append(buffer, static_cast<size_t>(n));
        close(terminal);
        result.status = wait_for(child, options.timeout_ms, &result.timed_out);
        return result;
    }

    int out = stream_file(), err = stream_file();
    pid_t child = fork();
    if (child < 0) {
        close(out);
        close(err);
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        setpgid(0, 0);
        prepare_child(options);
        int in = open("/dev/null", O_RDONLY);
        if (in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(child, child);
    result.status = wait_for(child, options.timeout_ms, &result.timed_out);
    result.out = read_all(out);
    result.err = read_all(err);
    close(out);
    close(err);
    return result;
}

std::vector<int> host_pids_with_command_line(std::string_view start)
{
    std::vector<int> pids;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // Read with plain calls: a process that ends while it is read makes
        // the read fail with ESRCH, which a stream buffer would throw as an
        // exception; such a process is simply not among the matches.
        std::string line;
        int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            line.append(buffer, static_cast<size_t>(got));
        close(fd);
        if (line.compare(0, start.size(), start) == 0 &&
            (line.size() == start.size() || line[start.size()] == '\0' || line[start.size()] == ' '))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

int signal_processes(std::string_view start, int signal_number)
{
    int sent = 0;
    for (int pid : host_pids_with_command_line(start))
        if (kill(pid, signal_number) == 0)
            sent++;
    return sent;
}

} // namespace support
