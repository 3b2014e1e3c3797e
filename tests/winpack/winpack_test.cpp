// The Windows packer, mervax-pack.exe, run under Wine through the driver:
// the same folder packed by it and by the Linux packer gives the same bytes
// (blocks and whole launchers) whatever either's thread count, its launcher
// runs, it takes Windows path forms and Unicode names, refuses with one line
// and a non-zero exit code, and imports nothing but system DLLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/locations.h"
#include "tests/support/packing.h"
#include "tests/support/processes.h"
#include "tests/support/test_folder.h"
#include "tests/support/wine.h"

namespace {

namespace fs = std::filesystem;
using support::TestFolder;

fs::path windows_packer() { return support::windows_build_root() / "packer" / "mervax-pack.exe"; }

support::RunResult run_windows_packer(const TestFolder &folder, const std::vector<std::string> &args,
                                      const std::optional<fs::path> &cwd = std::nullopt)
{
    support::RunOptions options;
    options.args = args;
    options.cwd = cwd;
    options.timeout_ms = 300000;
    return folder.run(windows_packer(), options);
}

// The block of app_dir from the Windows packer, under the given path forms.
std::string windows_block(const TestFolder &folder, const std::string &app_arg, const std::string &name,
                          const std::vector<std::string> &extra, const std::optional<fs::path> &cwd = std::nullopt)
{
    std::vector<std::string> args = {"block", app_arg, "-o", support::windows_path(folder / name), "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const support::RunResult run = run_windows_packer(folder, args, cwd);
    EXPECT_EQ(run.exit_code, 0u) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    return support::file_exists(folder / name) ? support::read_file(folder / name) : std::string();
}

// The launcher of app from the Windows packer. The output's file name goes
// into the version resource (OriginalFilename), so comparisons give both
// packers the same name in folders of their own.
std::string windows_launcher(const TestFolder &folder, const fs::path &app, const std::string &name,
                             const std::vector<std::string> &extra)
{
    fs::create_directories((folder / name).parent_path());
    std::vector<std::string> args = {"build", support::windows_path(app), "-o", support::windows_path(folder / name),
                                     "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const support::RunResult run = run_windows_packer(folder, args);
    EXPECT_EQ(run.exit_code, 0u) << run.describe();
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    return support::file_exists(folder / name) ? support::read_file(folder / name) : std::string();
}

std::string linux_block(const TestFolder &folder, const fs::path &app, const std::string &name,
                        const std::vector<std::string> &extra)
{
    std::vector<std::string> args = extra;
    args.push_back("-q");
    return support::read_file(support::pack_block(app, folder / name, args));
}

// A tree with names from several scripts, folders within folders, and more
// content than one compression job (16 MiB), so that the jobs' split and
// the workers' count both show in the bytes.
fs::path unicode_tree(const TestFolder &folder)
{
    const fs::path app = folder / "app";
    support::write_tree(app, {
        {"probe.dll", support::read_file(support::probe_dll())},
        {"données/naïve.txt", "accents"},
        {"données/日本語/текст.txt", support::text_bytes(5000, 1)},
        {"Ελληνικά/emoji-😀.bin", support::random_bytes(3000, 2)},
        {"a/b/c/d/e/deep.txt", "deep"},
        {"large/text.txt", support::text_bytes(24u << 20, 3)},
        {"large/random.bin", support::random_bytes(10u << 20, 4)},
    });
    return app;
}

TEST(WindowsPacker, BlockOfTheExampleIsTheLinuxPackersWhateverTheThreads)
{
    TestFolder folder;
    const fs::path app = support::windows_build_root() / "examples" / "app";
    const std::vector<std::string> library = {"--library", "example_app.dll"};
    std::vector<std::string> one = library;
    one.insert(one.end(), {"--threads", "1"});
    const std::string reference = linux_block(folder, app, "linux.bin", one);
    ASSERT_GT(reference.size(), 1000u);
    for (const char *threads : {"1", "2", "5"}) {
        std::vector<std::string> extra = library;
        extra.insert(extra.end(), {"--threads", threads});
        EXPECT_TRUE(windows_block(folder, support::windows_path(app), std::string("win") + threads + ".bin",
                                  extra) == reference)
            << "the Windows packer with " << threads << " threads wrote other bytes";
    }
}

TEST(WindowsPacker, LauncherOfTheExampleIsTheLinuxPackersAndRuns)
{
    TestFolder folder;
    const fs::path app = support::windows_build_root() / "examples" / "app";
    const std::vector<std::string> settings = {"--library", "example_app.dll", "--product", "Zoë's Example",
                                               "--version", "2.5.0.7"};
    std::vector<std::string> linux_args = settings;
    linux_args.insert(linux_args.end(), {"--threads", "1", "-q"});
    fs::create_directories(folder / "linux");
    const std::string reference = support::read_file(support::pack_build(app, folder / "linux" / "app.exe", linux_args));
    std::vector<std::string> windows_args = settings;
    windows_args.insert(windows_args.end(), {"--threads", "4"});
    EXPECT_TRUE(windows_launcher(folder, app, "win/app.exe", windows_args) == reference)
        << "the Windows packer's launcher differs from the Linux packer's";

    const support::RunResult run = folder.run(folder / "win" / "app.exe");
    EXPECT_EQ(run.exit_code, 0u) << run.describe();
    EXPECT_NE(run.out.find("Greetings from data\\greeting.txt"), std::string::npos) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
}

TEST(WindowsPacker, UnicodeTreeLargerThanOneJobIsTheLinuxPackersWhateverTheThreads)
{
    TestFolder folder;
    const fs::path app = unicode_tree(folder);
    // A fast level: the split into jobs and the frame layout are the same
    // at every level.
    const std::string reference = linux_block(folder, app, "linux1.bin", {"--level", "3", "--threads", "1"});
    EXPECT_TRUE(linux_block(folder, app, "linux4.bin", {"--level", "3", "--threads", "4"}) == reference);
    for (const char *threads : {"1", "3"})
        EXPECT_TRUE(windows_block(folder, support::windows_path(app), std::string("win") + threads + ".bin",
                                  {"--level", "3", "--threads", threads}) == reference)
            << "the Windows packer with " << threads << " threads wrote other bytes";

    // Whole launchers too, with the block inside.
    fs::create_directories(folder / "linux");
    const std::string launcher =
        support::read_file(support::pack_build(app, folder / "linux" / "app.exe", {"--level", "3", "--threads", "1", "-q"}));
    EXPECT_TRUE(windows_launcher(folder, app, "win/app.exe", {"--level", "3", "--threads", "3"}) == launcher)
        << "the Windows packer's launcher differs from the Linux packer's";

    // The Windows packer reads the Linux packer's block and shows the
    // names as they are, in UTF-8.
    const support::RunResult list = run_windows_packer(folder, {"list", support::windows_path(folder / "linux1.bin")});
    ASSERT_EQ(list.exit_code, 0u) << list.describe();
    for (const char *name : {"probe.dll", "données\\naïve.txt", "données\\日本語\\текст.txt",
                             "Ελληνικά\\emoji-😀.bin", "a\\b\\c\\d\\e\\deep.txt", "large\\text.txt"})
        EXPECT_NE(list.out.find(name), std::string::npos) << name << " is not in\n" << list.out;
    EXPECT_NE(list.out.find("7 entries"), std::string::npos) << list.out;
}

TEST(WindowsPacker, TakesTheWindowsPathForms)
{
    TestFolder folder;
    const fs::path app = folder.probe_app({{"sub/é.txt", "x"}});
    const std::string reference = linux_block(folder, app, "linux.bin", {"--threads", "1"});
    std::string backslashes = support::windows_path(app);
    std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
    std::string slashes = backslashes;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    std::string lower_drive = backslashes;
    lower_drive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_drive[0])));
    const struct {
        const char *what;
        std::string app_arg;
        std::optional<fs::path> cwd;
    } forms[] = {
        {"backslashes", backslashes, std::nullopt},
        {"a trailing backslash", backslashes + "\\", std::nullopt},
        {"slashes", slashes, std::nullopt},
        {"a lower-case drive letter", lower_drive, std::nullopt},
        {"a path relative to the current folder", "app", folder.path()},
        {"the long-path prefix", "\\\\?\\" + backslashes, std::nullopt},
    };
    int n = 0;
    for (const auto &form : forms)
        EXPECT_TRUE(windows_block(folder, form.app_arg, "form" + std::to_string(n++) + ".bin", {"--threads", "2"},
                                  form.cwd) == reference)
            << form.what;
}

// A drive letter of its own for the test's folder, in the project's Wine
// prefix, removed again at the end. The prefix is made first (the link would
// have no folder to go in, and a prefix being made sets up its own drives),
// and the letter is taken only when free: a link is made or not at once,
// and a letter that another run of the tests holds is left to it. A link
// that leads nowhere is one that an ended run left, and is taken over.
class MappedDrive {
public:
    explicit MappedDrive(const fs::path &target) : target_(target)
    {
        support::system_message(0); // any program run under Wine makes the prefix
        for (char letter = 'q'; letter < 'z'; letter++) {
            const fs::path link = support::wine_prefix() / "dosdevices" / (std::string(1, letter) + ":");
            std::error_code ec;
            if (support::file_exists(link) && !fs::exists(link, ec))
                fs::remove(link, ec);
            fs::create_directory_symlink(target, link, ec);
            if (!ec) {
                link_ = link;
                letter_ = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
                return;
            }
        }
        throw std::runtime_error("no free drive letter from Q: to Y: in " + support::wine_prefix().string());
    }
    ~MappedDrive()
    {
        std::error_code ec;
        if (fs::read_symlink(link_, ec) == target_)
            fs::remove(link_, ec);
    }
    MappedDrive(const MappedDrive &) = delete;
    MappedDrive &operator=(const MappedDrive &) = delete;
    // "X:\path" for a path below the target, given with backslashes.
    std::string windows(const std::string &below) const { return std::string(1, letter_) + ":\\" + below; }

private:
    fs::path target_, link_;
    char letter_ = 0;
};

TEST(WindowsPacker, PacksAFolderOnAnotherDrive)
{
    TestFolder folder;
    const fs::path app = folder.probe_app({{"données/ünï.txt", "x"}});
    const std::string reference = linux_block(folder, app, "linux.bin", {"--threads", "1"});
    const MappedDrive drive(folder.path());
    const support::RunResult run =
        run_windows_packer(folder, {"block", drive.windows("app"), "-o", drive.windows("out.bin"), "-q"});
    ASSERT_EQ(run.exit_code, 0u) << run.describe();
    const std::string written = support::read_file(folder / "out.bin");
    EXPECT_TRUE(written == reference) << "the block from " << drive.windows("app") << " has " << written.size()
                                      << " bytes, the Linux packer's " << reference.size() << "\n"
                                      << run.describe();
}

TEST(WindowsPacker, RefusesWithOneLineAndLeavesNothing)
{
    TestFolder folder;
    const fs::path app = folder.probe_app();
    support::write_file(folder / "not-a-folder.txt", "x");
    fs::create_directories(folder / "out-folder");
    // Wine shows a Unix link as the file it leads to, not as a reparse
    // point: the packer finds it by the file's final path.
    const fs::path linked = folder.probe_app({}, "linked");
    fs::create_symlink("../not-a-folder.txt", linked / "up.txt");
    const std::string outside = support::windows_path(fs::weakly_canonical(folder / "not-a-folder.txt"));
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string message;
        uint32_t exit_code; // 1 for a refusal, 2 for a wrong command line
    } cases[] = {
        {"a missing folder",
         {"block", support::windows_path(folder / "missing"), "-o", support::windows_path(folder / "o.bin")},
         "application folder", 1},
        {"a file for the folder",
         {"block", support::windows_path(folder / "not-a-folder.txt"), "-o", support::windows_path(folder / "o.bin")},
         "is not a folder", 1},
        {"a folder for the output",
         {"block", support::windows_path(app), "-o", support::windows_path(folder / "out-folder")},
         "the output may only replace a regular file", 1},
        {"an unknown option", {"block", support::windows_path(app), "--colour"}, "unknown option --colour", 2},
        {"a link out of the folder",
         {"block", support::windows_path(linked), "-o", support::windows_path(folder / "o.bin")},
         "refusing 'up.txt': it is a link to '" + outside + "', outside the folder", 1},
        {"a target spec from the program's path",
         {"build", support::windows_path(app), "-o", support::windows_path(folder / "o.bin"), "--target-spec",
          "{PROGRAM_DIR}\\x_{RANDOM}"},
         "{PROGRAM_DIR} cannot be in a target spec", 1},
    };
    for (const auto &c : cases) {
        const support::RunResult run = run_windows_packer(folder, c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.describe();
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err.rfind("mervax-pack: ", 0), 0u) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    }
    // No output and no partial file beside it.
    for (const std::string &name : support::list_folder(folder.path()))
        EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
    EXPECT_FALSE(support::file_exists(folder / "o.bin"));

    // Its own executable, as the system names it, is no output: a copy of
    // it runs, so that a fault replaces no packer of the build.
    fs::copy_file(windows_packer(), folder / "Packer.exe");
    const std::string before = support::read_file(folder / "Packer.exe");
    const support::RunResult own = folder.run(
        folder / "Packer.exe",
        {.args = {"build", support::windows_path(app), "-o", support::windows_path(folder / "packer.EXE")},
         .timeout_ms = 300000});
    EXPECT_EQ(own.exit_code, 1u) << own.describe();
    EXPECT_NE(own.err.find("it is the packer's own executable" + std::string(support::line_end)), std::string::npos)
        << own.err;
    EXPECT_TRUE(support::read_file(folder / "Packer.exe") == before) << "the packer was replaced";
}

TEST(WindowsPacker, ImportsSystemDllsOnly)
{
    const support::CommandResult dump =
        support::run_command({MERVAX_OBJDUMP, "-p", windows_packer().string()});
    ASSERT_EQ(dump.status, 0) << dump.describe();
    EXPECT_NE(dump.out.find("file format pei-x86-64"), std::string::npos) << dump.out.substr(0, 400);
    const std::set<std::string> system = {"KERNEL32.dll", "msvcrt.dll", "ADVAPI32.dll", "USER32.dll"};
    std::set<std::string> imported;
    const std::string key = "DLL Name: ";
    for (size_t at = dump.out.find(key); at != std::string::npos; at = dump.out.find(key, at + 1))
        imported.insert(dump.out.substr(at + key.size(), dump.out.find('\n', at) - at - key.size()));
    EXPECT_FALSE(imported.empty());
    for (const std::string &dll : imported)
        EXPECT_TRUE(system.count(dll)) << dll << " is not a system DLL";
}

} // namespace
