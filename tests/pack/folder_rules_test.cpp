// What the packer takes from a folder and where it may write: --exclude and
// its own earlier launchers left out, the dependency check on real MinGW
// DLLs, and outputs that would destroy an input or a special file refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "tests/pack/pack_common.h"

namespace {

using namespace pack_tests;

// The payload names that `list` shows for a block or launcher.
std::vector<std::string> listed_names(const fs::path &file)
{
    support::CommandResult r = support::run_packer({"list", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    bool in_table = false;
    while (std::getline(lines, line)) {
        if (line.rfind("flags", 0) == 0 || line.find(" flags ") != std::string::npos) {
            in_table = true;
            continue;
        }
        if (line.rfind("content:", 0) == 0)
            break;
        if (in_table && line.size() > 22)
            names.push_back(line.substr(22));
    }
    return names;
}

TEST(PackFolderRules, ExcludesAndEarlierLaunchersAreLeftOut)
{
    support::TestFolder scratch;
    const fs::path app = scratch / "app";
    make_app(app);
    for (const char *name : {".git/config", ".git/objects/ab/cd", "Thumbs.db", "data/Thumbs.db", "docs/a.md",
                             "docs/keep.txt", "data/b.md", "debug.pdb", "data/x.log", "data/deep/y.log",
                             "cache/a:b", "keep/me.txt"})
        support::write_file(app / name, name);
    // An earlier launcher under any name, and a plain program that stays.
    support::write_file(app / "plain.exe", support::read_file(fixture("app64.exe")));
    support::pack_build(app, scratch / "first.exe", {"-q", "--level", "3", "--exclude", "cache/", "--exclude", ".git"});
    fs::rename(scratch / "first.exe", app / "Old Launcher.EXE");

    support::CommandResult r = support::run_packer(
        {"block", app, "-o", scratch / "out.bin", "-q", "--exclude", ".git", "--exclude", "Thumbs.db", "--exclude",
         "docs/*.md", "--exclude", "*.pdb", "--exclude", "**/*.log", "--exclude", "cache/"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A name Windows refuses ("a:b") is no refusal once it is excluded.
    EXPECT_EQ(r.err, "mervax-pack: warning: leaving out 'Old Launcher.EXE': it is a launcher made by mervax-pack, "
                     "which never packs its own launchers\n");
    EXPECT_EQ(listed_names(scratch / "out.bin"),
              (std::vector<std::string>{"app.dll", "data\\b.md", "docs\\keep.txt", "keep\\me.txt", "plain.exe"}));

    // Without the excludes the refused name is met again.
    r = support::run_packer({"block", app, "-o", scratch / "out2.bin", "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing 'cache/a:b'"), std::string::npos) << r.err;

    // The earlier launcher may be the output: it is replaced, not read.
    r = support::run_packer({"block", app, "-o", app / "Old Launcher.EXE", "-q", "--exclude", "cache"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> replaced = listed_names(app / "Old Launcher.EXE");
    EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "Old Launcher.EXE"), 0);
    EXPECT_EQ(std::count(replaced.begin(), replaced.end(), ".git\\config"), 1);
}

// A launcher built into its application's own folder is the earlier
// launcher of the next build there: left out with a warning and replaced,
// every time. A program beside it is packed.
TEST(PackFolderRules, BuildingIntoTheApplicationsOwnFolderWorksEveryTime)
{
    support::TestFolder scratch;
    const fs::path app = scratch / "app";
    make_app(app);
    support::write_file(app / "tool.exe", support::read_file(fixture("app64.exe")));
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("build " + std::to_string(round));
        support::CommandResult r =
            support::run_packer({"build", app, "-o", app / "App.exe", "-q", "--level", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, round == 1 ? "" : "mervax-pack: warning: leaving out 'App.exe': it is a launcher made by "
                                           "mervax-pack, which never packs its own launchers\n");
        EXPECT_EQ(listed_names(app / "App.exe"), (std::vector<std::string>{"app.dll", "tool.exe"}));
    }
}

// pc_app.dll imports PcDep.DLL by that mixed-case name; the child's load
// looks beside the library and in the system folder, not in subfolders.
TEST(PackFolderRules, DependencyCheckNamesTheImporterAndTheMissingDll)
{
    const std::string missing = "mervax-pack: 'pc_app.dll' imports 'PcDep.DLL', which the folder does not carry and "
                                "Windows does not provide";
    struct dependency_case {
        const char *name;
        std::vector<std::string> dep_at; // where PcDep.DLL is carried, under these names
        std::vector<std::string> args;
        int status;
        std::string err_start; // empty: nothing on standard error
    };
    const std::vector<dependency_case> cases = {
        {"missing", {}, {}, 1, missing + ": add it beside the application library, or --allow-missing PcDep.DLL"},
        {"carried at the root", {"PcDep.DLL"}, {}, 0, ""},
        {"carried at the root in other letter case", {"pcdep.dll"}, {}, 0, ""},
        {"carried only in a subfolder", {"plugins/PcDep.DLL"}, {}, 1,
         missing + " (the folder has 'plugins/PcDep.DLL', but the load does not look in that folder)"},
        {"allowed", {}, {"--allow-missing", "PCDEP.dll"}, 0, ""},
        {"allowed but carried", {"PcDep.DLL"}, {"--allow-missing", "PcDep.DLL"}, 0, "mervax-pack: warning: "},
    };
    for (const dependency_case &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        support::write_file(scratch / "app/pc_app.dll", support::read_file(check_dll("pc_app.dll")));
        for (const std::string &at : c.dep_at)
            support::write_file(scratch / "app" / at, support::read_file(check_dll("PcDep.DLL")));
        std::vector<std::string> args{"block", scratch / "app", "-o", scratch / "out.bin", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err_start.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.empty() ? std::string::npos : r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(support::file_exists(scratch / "out.bin"), c.status == 0);
    }
}

// Links that stay inside the folder are packed as the files they lead to:
// to a sibling, up and back down, a chain, and an absolute one through the
// root, which is itself a link (the folder the user named). The block is the
// one of the same folder with copies in their places.
TEST(PackFolderRules, LinksThatStayInsideArePackedAsTheirTargets)
{
    support::TestFolder scratch;
    const fs::path app = scratch / "app", copies = scratch / "copies", root = scratch / "named";
    fs::create_directory_symlink(app, root);
    for (const fs::path &dir : {app, copies}) {
        make_app(dir);
        support::write_file(dir / "data/real.txt", "real content");
        fs::create_directories(dir / "sub");
    }
    fs::create_symlink("data/real.txt", app / "same.txt");
    fs::create_symlink("../data/real.txt", app / "sub/up.txt");
    fs::create_symlink("same.txt", app / "chain.txt");
    fs::create_symlink(root / "data/real.txt", app / "abs.txt");
    for (const char *name : {"same.txt", "sub/up.txt", "chain.txt", "abs.txt"})
        support::write_file(copies / name, "real content");

    support::CommandResult r = support::run_packer({"block", root, "-o", scratch / "links.bin", "-q", "--level", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const fs::path reference = support::pack_block(copies, scratch / "copies.bin", {"-q", "--level", "3"});
    EXPECT_TRUE(support::read_file(scratch / "links.bin") == support::read_file(reference));
    EXPECT_EQ(listed_names(scratch / "links.bin"),
              (std::vector<std::string>{"app.dll", "abs.txt", "chain.txt", "data\\real.txt", "same.txt", "sub\\up.txt"}));
}

// The output may only be a new file or a regular file that is no input;
// whatever is refused is left exactly as it was.
TEST(PackFolderRules, OutputThatIsAnInputOrNoRegularFileIsRefused)
{
    struct output_case {
        const char *name;
        std::function<fs::path(const fs::path &scratch)> make; // returns the output path
        std::string refusal;                                   // after "refusing to write 'OUT': "; {OUT} is OUT
        // build for an input that only it reads; {OUT} in an option is OUT.
        const char *command = "block";
        std::vector<std::string> options = {};
    };
    const std::vector<output_case> cases = {
        {"the library itself", [](auto &s) { return s / "app/app.dll"; },
         "it is the input 'app.dll' of the application folder, which the packer reads"},
        {"a data file by another path", [](auto &s) { return s / "app/data/../data/file.txt"; },
         "it is the input 'data/file.txt' of the application folder, which the packer reads"},
        {"a hard link to a data file",
         [](auto &s) {
             EXPECT_EQ(link((s / "app/data/file.txt").c_str(), (s / "other.bin").c_str()), 0);
             return s / "other.bin";
         },
         "it is the input 'data/file.txt' of the application folder, which the packer reads"},
        {"the icon",
         [](auto &s) {
             support::write_file(s / "icon.ico", tiny_icon());
             return s / "icon.ico";
         },
         "it is the input icon '{OUT}', which the packer reads", "build", {"--icon", "{OUT}"}},
        {"a link to a file",
         [](auto &s) {
             support::write_file(s / "target.bin", "keep");
             EXPECT_EQ(symlink("target.bin", (s / "link.bin").c_str()), 0);
             return s / "link.bin";
         },
         "it is a symbolic link; the output may only replace a regular file"},
        {"a folder",
         [](auto &s) {
             fs::create_directories(s / "folder.bin");
             return s / "folder.bin";
         },
         "it is a directory; the output may only replace a regular file"},
        {"a FIFO",
         [](auto &s) {
             EXPECT_EQ(mkfifo((s / "fifo.bin").c_str(), 0644), 0);
             return s / "fifo.bin";
         },
         "it is a FIFO; the output may only replace a regular file"},
        {"a character device",
         [](auto &s) {
             // Made in the scratch folder (as root only): the real /dev stays untouched.
             if (mknod((s / "null.bin").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                 return fs::path();
             return s / "null.bin";
         },
         "it is a character device; the output may only replace a regular file"},
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        make_app(scratch / "app");
        support::write_file(scratch / "app/data/file.txt", "data");
        const fs::path out = c.make(scratch.path());
        if (out.empty()) {
            printf("skipped '%s': making a device node needs root\n", c.name);
            continue;
        }
        struct stat before;
        ASSERT_EQ(lstat(out.c_str(), &before), 0);
        std::vector<std::string> args{c.command, scratch / "app", "-o", out, "-q"};
        for (const std::string &option : c.options)
            args.push_back(option == "{OUT}" ? out.string() : option);
        std::string refusal = c.refusal;
        if (size_t at = refusal.find("{OUT}"); at != std::string::npos)
            refusal.replace(at, 5, out.string());
        support::CommandResult r = support::run_packer(args, {.timeout_ms = 60000});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mervax-pack: refusing to write '" + out.string() + "': " + refusal + "\n");
        struct stat after;
        ASSERT_EQ(lstat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(support::read_file(scratch / "app/data/file.txt"), "data");
    }

    // embed's block is its input too.
    support::TestFolder scratch;
    make_app(scratch / "app");
    const fs::path block = support::pack_block(scratch / "app", scratch / "b.bin", {"-q"});
    const std::string bytes = support::read_file(block);
    support::CommandResult r = support::run_packer({"embed", block, "-o", block, "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mervax-pack: refusing to write '" + block.string() +
                         "': it is the input block '" + block.string() + "', which the packer reads\n");
    EXPECT_EQ(support::read_file(block), bytes);
}

} // namespace
