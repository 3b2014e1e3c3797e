// Host-side tests of the run mechanisms for what only the host can do under
// Wine: end the parent's unix process with a signal, make links (this Wine
// makes none from the Windows side) and give a folder another owner. They
// start the Windows-side test program in its helper roles (see
// tests/runs/runs_roles.cpp) and find the processes it starts by a marker
// in their command lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_folder.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Generous for a loaded machine; without the job the child would sleep for
// two minutes.
constexpr int child_end_limit_ms = 60000;
constexpr int line_limit_ms = 60000;

using support::windows_path;

std::string unique_marker(const char *what)
{
    return std::string("runs-host-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(clock_type::now().time_since_epoch().count());
}

// A file of /proc read with plain calls: a process that ends while it is
// read makes the read fail with ESRCH, which a stream buffer would throw as
// an exception; what was read by then is all there is.
std::string proc_file(const fs::path &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

// The unix processes whose command line holds all of `words`.
std::vector<pid_t> pids_with(const std::vector<std::string> &words)
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string line = proc_file(entry.path() / "cmdline");
        for (char &c : line)
            if (c == '\0')
                c = ' ';
        bool all = true;
        for (const auto &word : words)
            all = all && line.find(" " + word + " ") != std::string::npos;
        if (all)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// Alive and not a zombie.
bool running(pid_t pid)
{
    std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool wait_until(const std::function<bool()> &done, int limit_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The Windows-side test program in a role under the project's Wine, its
// standard input and output on pipes.
class wine_role {
public:
    explicit wine_role(const std::vector<std::string> &arguments) : arguments_(arguments) { spawn(); }
    ~wine_role() { stop(); }
    wine_role(const wine_role &) = delete;
    wine_role &operator=(const wine_role &) = delete;

    // The next line without its line end; empty when none came in time.
    std::string read_line(int limit_ms = line_limit_ms)
    {
        auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count());
            if (left <= 0)
                return "";
            pollfd wanted = {output_, POLLIN, 0};
            if (poll(&wanted, 1, left) <= 0)
                return "";
            char buffer[512];
            ssize_t got = read(output_, buffer, sizeof buffer);
            if (got == 0 && restarts_ < 2 && ended_before_a_word()) {
                restarts_++;
                stop();
                spawn();
                deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
                continue;
            }
            if (got <= 0)
                return "";
            heard_ = true;
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }
    // The value of the first line that starts with "key ".
    std::string value(const std::string &key)
    {
        for (int i = 0; i < 8; i++) {
            std::string line = read_line();
            if (line.empty())
                break;
            if (line.compare(0, key.size() + 1, key + " ") == 0)
                return line.substr(key.size() + 1);
            seen_.push_back(line);
        }
        for (const auto &line : seen_)
            if (line.compare(0, key.size() + 1, key + " ") == 0)
                return line.substr(key.size() + 1);
        return "";
    }
    void close_input()
    {
        close(input_);
        input_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    void spawn()
    {
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::vector<std::string> argv_text = {std::string(MERVAX_SOURCE_ROOT) + "/scripts/wine-run",
                                              std::string(MERVAX_WIN_BUILD) + "/tests/runs/run_mechanism_tests.exe",
                                              "role"};
        argv_text.insert(argv_text.end(), arguments_.begin(), arguments_.end());
        std::vector<char *> argv;
        for (auto &a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + argv_text[0]);
    }
    void stop()
    {
        close(input_);
        close(output_);
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Wine now and then ends a process of a busy prefix before its program
    // runs: it read nothing and wrote nothing, so it is started again.
    bool ended_before_a_word()
    {
        // Not one that the test let go by closing its input.
        if (heard_ || pid_ <= 0 || input_ < 0)
            return false;
        // Its output closed: the process is ending, or has.
        bool ended = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, line_limit_ms);
        if (ended)
            pid_ = -1;
        return ended;
    }

    std::vector<std::string> arguments_;
    int restarts_ = 0;
    bool heard_ = false;
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    std::string pending_;
    std::vector<std::string> seen_;
};

// "report k=v k=v ..." of the sweep role, as a map.
std::map<std::string, int> sweep(const fs::path &folder, const std::string &pattern)
{
    wine_role role({"sweep", windows_path(folder), pattern});
    std::map<std::string, int> fields;
    std::istringstream words(role.value("report"));
    std::string word;
    while (words >> word) {
        size_t equals = word.find('=');
        if (equals != std::string::npos)
            fields[word.substr(0, equals)] = std::stoi(word.substr(equals + 1));
    }
    if (fields.empty())
        ADD_FAILURE() << "the sweep role gave no report";
    return fields;
}

const std::string default_pattern = "onefile_{PID}_{TIME_US}_{RANDOM}";

// Names, sizes, modes, modification times and bytes of everything below root,
// links as links.
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info = {};
        lstat(it->path().c_str(), &info);
        std::ostringstream entry;
        entry << "mode=" << info.st_mode << " size=" << info.st_size << " mtime=" << info.st_mtim.tv_sec << "."
              << info.st_mtim.tv_nsec;
        if (S_ISREG(info.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            entry << " bytes=" << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        out[fs::relative(it->path(), root).string()] = entry.str();
    }
    return out;
}

TEST(KilledParent, ChildEndsWithTheParentsUnixProcess)
{
    for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::string marker = unique_marker("parent");
        wine_role parent({"bound-parent", "wait", marker});
        ASSERT_EQ(parent.value("bound"), "1") << "the parent could not bind its child";
        ASSERT_NE(parent.value("grandchild"), "");
        std::vector<pid_t> parents, children, grandchildren;
        ASSERT_TRUE(wait_until(
            [&] {
                parents = pids_with({"bound-parent", marker});
                children = pids_with({"spawner", marker});
                grandchildren = pids_with({"sleeper", marker});
                return parents.size() == 1 && children.size() == 1 && grandchildren.size() == 1;
            },
            line_limit_ms))
            << "found " << parents.size() << " parents, " << children.size() << " children, "
            << grandchildren.size() << " grandchildren";

        auto sent = clock_type::now();
        ASSERT_EQ(kill(parents[0], sig), 0);
        bool ended = wait_until([&] { return !running(children[0]); }, child_end_limit_ms);
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent).count());
        EXPECT_TRUE(ended) << "the child outlived its parent's " << strsignal(sig);
        printf("[ figures ] %s of the parent: child gone after %ld ms\n", strsignal(sig), ms);
        EXPECT_TRUE(running(grandchildren[0])) << "what the application started went with the job";
        for (pid_t pid : pids_with({marker}))
            kill(pid, SIGKILL);
    }
}

TEST(KilledRun, FolderOfASigkilledRunGoesAtTheNextSweep)
{
    support::TestFolder folder;
    std::string marker = unique_marker("holder");
    // The role reads no argument after the token; the marker there only
    // lets the host find the holder.
    wine_role holder({"hold-new", windows_path(folder.path()), "holdertoken", marker});
    std::string name = holder.value("held");
    ASSERT_FALSE(name.empty());
    std::map<std::string, int> first = sweep(folder.path(), default_pattern);
    EXPECT_EQ(first["live"], 1);
    EXPECT_EQ(first["removed"], 0);
    ASSERT_TRUE(fs::exists(folder / name));

    std::vector<pid_t> holders = pids_with({"hold-new", marker});
    ASSERT_EQ(holders.size(), 1u);
    kill(holders[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !running(holders[0]); }, child_end_limit_ms));
    std::map<std::string, int> second = sweep(folder.path(), default_pattern);
    EXPECT_EQ(second["removed"], 1);
    EXPECT_FALSE(fs::exists(folder / name));
}

TEST(Links, SweepNeverFollowsALinkOfARunFoldersShape)
{
    support::TestFolder folder;
    fs::create_directories(folder / "elsewhere");
    fs::create_directories(folder / "swept");
    // A proven run folder elsewhere, and a link of its shape to it.
    std::string name = wine_role({"mark-dead", windows_path(folder / "elsewhere"), "elsewhere01"}).value("dead");
    ASSERT_FALSE(name.empty());
    fs::create_directory_symlink(folder / "elsewhere" / name, folder / "swept" / name);
    auto before = snapshot(folder.path());

    std::map<std::string, int> report = sweep(folder / "swept", default_pattern);
    EXPECT_EQ(report["links"], 1);
    EXPECT_EQ(report["removed"], 0);
    EXPECT_EQ(snapshot(folder.path()), before);
}

// Links in a dead run's folder, made on the host: Wine opens a host link's
// target whatever the flags say, so the sweep finds each one's final path
// outside the folder and leaves it, and with it the folder and its marker,
// at this sweep and the next; everything else in the folder goes. Where the
// system opens the link itself, the link goes as a link and the folder with
// it. Either way nothing the links lead to changes.
TEST(Links, LinkInsideADeadRunFolderIsNotEntered)
{
    const struct {
        const char *what;
        const char *link;   // in the dead run's folder
        const char *target; // below the test's folder
    } cases[] = {
        {"a folder link", "out", "precious"},
        {"a folder link to an empty folder", "out", "precious/empty"},
        {"a file link", "out.txt", "precious/deeper/keep.txt"},
        {"a link as the marker, to a copy of the marker", ".mervax-run", "precious/marker-copy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        support::TestFolder folder;
        fs::create_directories(folder / "swept");
        fs::create_directories(folder / "precious/deeper");
        fs::create_directories(folder / "precious/empty");
        {
            std::ofstream(folder / "precious/deeper/keep.txt") << "keep";
        }
        std::string dead = wine_role({"mark-dead", windows_path(folder / "swept"), "deadinside1"}).value("dead");
        ASSERT_FALSE(dead.empty());
        fs::path run = folder / "swept" / dead;
        fs::copy_file(run / ".mervax-run", folder / "precious/marker-copy");
        fs::remove(run / c.link);
        fs::create_symlink(folder / c.target, run / c.link);
        auto precious_before = snapshot(folder / "precious");

        std::map<std::string, int> report = sweep(folder / "swept", default_pattern);
        EXPECT_EQ(snapshot(folder / "precious"), precious_before);
        if (report["removed"] == 1) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
            continue;
        }
        EXPECT_EQ(report["not_removed"], 1);
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(run))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = {".mervax-run", c.link};
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(left, expected) << "the application's files go; the link and the marker stay";

        // The next start's sweep finds the same and leaves it so.
        auto all_before = snapshot(folder.path());
        std::map<std::string, int> again = sweep(folder / "swept", default_pattern);
        EXPECT_EQ(again["not_removed"], 1);
        EXPECT_EQ(snapshot(folder.path()), all_before);
    }
}

TEST(Links, ReadOnlyIsNeverClearedThroughALink)
{
    support::TestFolder folder;
    fs::create_directories(folder / "run");
    fs::create_directories(folder / "outside");
    for (const char *file : {"outside/target.txt", "run/own.txt"}) {
        std::ofstream(folder / file) << "read-only";
        chmod((folder / file).c_str(), 0444);
    }
    fs::create_symlink(folder / "outside/target.txt", folder / "run/link.txt");

    auto cleared = [&](const char *file) {
        return wine_role({"clear-read-only", windows_path(folder / "run"), windows_path(folder / file)})
            .value("cleared");
    };
    EXPECT_EQ(cleared("run/link.txt"), "0");
    struct stat info = {};
    stat((folder / "outside/target.txt").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0444u) << "the link's target was changed";
    EXPECT_EQ(cleared("run/own.txt"), "1");
    stat((folder / "run/own.txt").c_str(), &info);
    EXPECT_NE(info.st_mode & S_IWUSR, 0u) << "Wine keeps read-only as a missing write permission";
}

TEST(ForeignOwner, FolderOfAnotherUnixUserIsLeft)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root; the Windows-side tests check the owner "
                        "through the seam";
    support::TestFolder folder;
    std::string name = wine_role({"mark-dead", windows_path(folder.path())}).value("dead");
    ASSERT_FALSE(name.empty());
    // Wine shows a file of another unix user as owned by S-1-5-7.
    ASSERT_EQ(chown((folder / name).c_str(), 65534, 65534), 0);
    auto before = snapshot(folder.path());
    std::map<std::string, int> report = sweep(folder.path(), default_pattern);
    EXPECT_EQ(report["unproven"], 1);
    EXPECT_EQ(report["removed"], 0);
    EXPECT_EQ(snapshot(folder.path()), before);
}

} // namespace
