// Process running, scratch folders and fixtures for the packer's tests.
#include "pack_support.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The child wrote through a duplicate of this descriptor, so both share one file offset, which
// stands at the end of the output. Without the seek back to 0 the read would return nothing.
std::string slurp_fd(int fd)
{
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, (size_t)n);
    return text;
}

int temp_fd()
{
    char name[] = "/tmp/pack-test-out-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the file alive without its name, so nothing stays in /tmp even if
    // a test dies.
    unlink(name);
    return fd;
}

// Runs in the child between fork and exec, so the test's own folder and environment stay as they
// were. A name both unset and set ends up set. Exit code 126 means the folder could not be
// entered.
void prepare_child(const run_options &options)
{
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    for (const std::string &name : options.unset_env)
        unsetenv(name.c_str());
    for (const auto &[name, value] : options.set_env)
        setenv(name.c_str(), value.c_str(), 1);
}

// A wait interrupted by a signal is retried. A child killed by a signal gives -1, which no exit
// code can equal.
int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

run_result run_program(const std::vector<std::string> &argv, const run_options &options)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    run_result result;
    // All three standard streams are the terminal here, so everything lands in err and out stays
    // empty. Reading comes before waiting: a child that filled the terminal's buffer would
    // otherwise block forever.
    if (options.stderr_on_terminal) {
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            prepare_child(options);
            execvp(args[0], args.data());
            _exit(127);
        }
        // Read until the child closes the terminal (EIO on Linux).
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
            result.err.append(buffer, (size_t)n);
        close(master);
        result.status = wait_status(pid);
        return result;
    }
    // Files, unlike pipes, take any amount of output with nobody reading, so the parent can wait
    // first and read afterwards.
    int out = temp_fd(), err = temp_fd();
    pid_t pid = fork();
    if (pid == 0) {
        prepare_child(options);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    result.status = wait_status(pid);
    result.out = slurp_fd(out);
    result.err = slurp_fd(err);
    close(out);
    close(err);
    return result;
}

run_result pack(const std::vector<std::string> &args, const run_options &options)
{
    std::vector<std::string> argv{MERVAX_PACK_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

scratch_dir::scratch_dir()
{
    std::string pattern = (fs::temp_directory_path() / "pack-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
}

scratch_dir::~scratch_dir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &content)
{
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent);
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Flushing here reports a failed write, which the stream's destructor would swallow.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string &path)
{
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

std::string fixture(const std::string &name) { return std::string(PACK_FIXTURE_DIR) + "/" + name; }

void make_app(const std::string &dir)
{
    write_file(dir + "/app.dll", read_file(fixture("app64.dll")));
}

std::string tiny_icon()
{
    // ICONDIR, one ICONDIRENTRY, then a 1x1 32-bit DIB: BITMAPINFOHEADER
    // (height doubled for the mask), one pixel, one padded mask row.
    std::string ico;
    // Lowest byte first: put(48, 4) appends 30 00 00 00 in hex.
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            ico.push_back((char)(v >> (8 * i)));
    };
    put(0, 2), put(1, 2), put(1, 2);
    // 48 is the image's size, 40 of header + 4 of pixel + 4 of mask; 22 is its offset, 6 of
    // ICONDIR + 16 of this entry.
    put(1, 1), put(1, 1), put(0, 1), put(0, 1), put(1, 2), put(32, 2), put(48, 4), put(22, 4);
    put(40, 4), put(1, 4), put(2, 4), put(1, 2), put(32, 2), put(0, 4), put(8, 4), put(0, 4), put(0, 4),
        put(0, 4), put(0, 4);
    put(0xFF3366CC, 4); // the pixel: a colour the tests can look for
    put(0, 4);
    return ico;
}

std::string kit_dir() { return MERVAX_TEST_KIT_DIR; }
std::string source_dir() { return MERVAX_TEST_SOURCE_DIR; }
