// What the packer refuses, and the one line it says when it does: bad
// application folders, bad libraries, bad build-time texts and bad command
// lines. Each refusal must leave no output file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/pack/pack_common.h"

namespace {

using namespace pack_tests;

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct folder_case {
    const char *name;
    std::function<void(const std::string &dir)> setup;
    std::vector<std::string> args;
    const char *expected; // the whole standard error; {DIR} is the folder
};

void touch(const std::string &path) { support::write_file(path, "x"); }

// A name of n ASCII units below dir, made of nested folders so that no
// component passes the host's 255-byte limit; its last component is a file.
std::string deep_name(size_t n)
{
    std::string name;
    while (name.size() + 201 < n)
        name += std::string(200, 'd') + "/";
    name += std::string(n - name.size(), 'f');
    return name;
}

void touch_deep(const std::string &dir, const std::string &relative)
{
    // The host's path calls stop at 4096 bytes: make it one folder at a time.
    std::string cwd = std::filesystem::current_path().string();
    if (chdir(dir.c_str()) != 0)
        throw std::runtime_error("chdir");
    size_t start = 0;
    for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string component = relative.substr(start, slash - start);
        mkdir(component.c_str(), 0755);
        if (chdir(component.c_str()) != 0)
            throw std::runtime_error("chdir");
    }
    support::write_file(relative.substr(start), "deep");
    if (chdir(cwd.c_str()) != 0)
        throw std::runtime_error("chdir");
}

TEST(PackRefusals, BadApplicationFolders)
{
    const std::vector<folder_case> cases = {
        {"no library at all", [](auto &d) { touch(d + "/readme.txt"); }, {},
         "mervax-pack: application folder '{DIR}' has no .dll at its top level: name the application library "
         "with --library\n"},
        {"two candidate libraries", [](auto &d) { make_app(d); touch(d + "/other.DLL"); }, {},
         "mervax-pack: application folder '{DIR}' has several top-level .dll files (app.dll, other.DLL): name "
         "the application library with --library\n"},
        {"named library missing", [](auto &d) { make_app(d); }, {"--library", "sub/missing.dll"},
         "mervax-pack: application library 'sub/missing.dll' is missing from '{DIR}'\n"},
        {"named library is a folder", [](auto &d) { make_app(d); touch(d + "/lib.dll/x"); }, {"--library", "lib.dll"},
         "mervax-pack: application library 'lib.dll' is a folder, not a file\n"},
        {"library outside the folder", [](auto &d) { make_app(d); }, {"--library", "../app.dll"},
         "mervax-pack: --library '../app.dll': '..' as a name component would leave its folder\n"},
        {"library by absolute path", [](auto &d) { make_app(d); }, {"--library", "/app.dll"},
         "mervax-pack: --library '/app.dll': give the library's path relative to the application folder\n"},
        {"library is not a PE file", [](auto &d) { touch(d + "/app.dll"); }, {},
         "mervax-pack: application library 'app.dll': not a Windows executable or DLL (no MZ header)\n"},
        {"library is 32-bit", [](auto &d) { support::write_file(d + "/app.dll", support::read_file(fixture("app32.dll"))); }, {},
         "mervax-pack: application library 'app.dll': not a 64-bit x86 Windows DLL (machine 0x014C, 32-bit x86)\n"},
        {"library is a program", [](auto &d) { support::write_file(d + "/app.dll", support::read_file(fixture("app64.exe"))); }, {},
         "mervax-pack: application library 'app.dll': not a DLL (a Windows program, not a library)\n"},
        {"library exports no run_code",
         [](auto &d) { support::write_file(d + "/app.dll", support::read_file(fixture("noexport64.dll"))); }, {},
         "mervax-pack: application library 'app.dll': the DLL exports no run_code\n"},
        {"colon", [](auto &d) { make_app(d); touch(d + "/data/a:b"); }, {},
         "mervax-pack: refusing 'data/a:b': the name holds a colon, which Windows reserves for drives and streams\n"},
        {"question mark", [](auto &d) { make_app(d); touch(d + "/why?"); }, {},
         "mervax-pack: refusing 'why?': the name holds '?', which Windows does not allow in file names\n"},
        {"quote in a folder name", [](auto &d) { make_app(d); touch(d + "/say \"hi\"/x"); }, {},
         "mervax-pack: refusing 'say \"hi\"': the name holds '\"', which Windows does not allow in file names\n"},
        {"backslash", [](auto &d) { make_app(d); touch(d + "/a\\b"); }, {},
         "mervax-pack: refusing 'a\\b': the name holds a backslash, which Windows reads as a folder separator\n"},
        {"control character", [](auto &d) { make_app(d); touch(d + "/bell\a"); }, {},
         "mervax-pack: refusing 'bell\\x07': the name holds the control character 0x07\n"},
        {"trailing dot", [](auto &d) { make_app(d); touch(d + "/notes."); }, {},
         "mervax-pack: refusing 'notes.': the name ends in a dot or a blank, which Windows drops\n"},
        {"trailing blank", [](auto &d) { make_app(d); touch(d + "/dir /x"); }, {},
         "mervax-pack: refusing 'dir ': the name ends in a dot or a blank, which Windows drops\n"},
        {"device name", [](auto &d) { make_app(d); touch(d + "/aux"); }, {},
         "mervax-pack: refusing 'aux': 'aux' is a reserved device name on Windows\n"},
        {"device name with extension", [](auto &d) { make_app(d); touch(d + "/logs/Com7.log"); }, {},
         "mervax-pack: refusing 'logs/Com7.log': 'Com7' is a reserved device name on Windows\n"},
        {"device name with blank before the dot", [](auto &d) { make_app(d); touch(d + "/NUL .txt"); }, {},
         "mervax-pack: refusing 'NUL .txt': 'NUL' is a reserved device name on Windows\n"},
        {"names differing in case", [](auto &d) { make_app(d); touch(d + "/Data/a"); touch(d + "/data/b"); }, {},
         "mervax-pack: refusing 'data': it differs from 'Data' only in letter case, and Windows would take them "
         "for one name\n"},
        {"non-ASCII names differing in case",
         [](auto &d) { make_app(d); touch(d + "/\xC3\x84rger"); touch(d + "/\xC3\xA4rger"); }, {},
         "mervax-pack: refusing '\xC3\xA4rger': it differs from '\xC3\x84rger' only in letter case, and Windows "
         "would take them for one name\n"},
        {"not UTF-8", [](auto &d) { make_app(d); touch(d + "/caf\xE9"); }, {},
         "mervax-pack: refusing 'caf\\xE9': the name is not valid UTF-8\n"},
        {"name too long", [](auto &d) { make_app(d); touch_deep(d, deep_name(4096)); }, {},
         nullptr /* checked below: the name itself is long */},
        {"link to a folder", [](auto &d) { make_app(d); ASSERT_EQ(symlink("/tmp", (d + "/tmp").c_str()), 0); }, {},
         "mervax-pack: refusing 'tmp': it is a link to a folder; the payload carries files only (copy the folder "
         "instead)\n"},
        {"dangling link", [](auto &d) { make_app(d); ASSERT_EQ(symlink("gone", (d + "/ghost").c_str()), 0); }, {},
         "mervax-pack: refusing 'ghost': it is a dangling link\n"},
        {"link loop",
         [](auto &d) {
             make_app(d);
             ASSERT_EQ(symlink("loop2", (d + "/loop1").c_str()), 0);
             ASSERT_EQ(symlink("loop1", (d + "/loop2").c_str()), 0);
         },
         {}, "mervax-pack: refusing 'loop1': it is a link that loops back on itself\n"},
        {"named pipe", [](auto &d) { make_app(d); ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0644), 0); }, {},
         "mervax-pack: refusing 'pipe': it is not a regular file (a device, pipe or socket)\n"},
        {"no folder", [](auto &d) { rmdir(d.c_str()); }, {},
         "mervax-pack: application folder '{DIR}': No such file or directory\n"},
    };
    for (const folder_case &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        std::string dir = scratch / "app";
        mkdir(dir.c_str(), 0755);
        c.setup(dir);
        std::vector<std::string> args{"block", dir, "-o", scratch / "out.bin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, 1);
        if (c.expected)
            EXPECT_EQ(r.err, replace_all(c.expected, "{DIR}", dir));
        else
            EXPECT_EQ(r.err, "mervax-pack: refusing '" + deep_name(4096) +
                                 "': the name is 4096 UTF-16 units long, more than the 4095 that a payload "
                                 "name can hold\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(support::file_exists(scratch / "out.bin"));
    }
}

// Empty folders and long names are packed around, with a warning each.
TEST(PackWarnings, EmptyFolderAndLongNameStillPack)
{
    support::TestFolder scratch;
    std::string dir = scratch / "app";
    make_app(dir);
    mkdir((dir + "/empty").c_str(), 0755);
    std::string long_name = deep_name(3895); // 200 + 1 + 3895 + NUL passes 4096
    touch_deep(dir, long_name);
    std::string fits = deep_name(3894);
    fits.back() = 'g'; // a sibling that fits exactly
    touch_deep(dir, fits);
    support::CommandResult r = support::run_packer({"block", dir, "-o", scratch / "out.bin", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "mervax-pack: warning: empty folder 'empty' is left out: the payload carries files only\n"
                     "mervax-pack: warning: '" + long_name +
                         "' is 3895 UTF-16 units long: under a usual target folder of about 200 units its full "
                         "path passes the launcher's 4096-unit limit\n");
    EXPECT_TRUE(support::file_exists(scratch / "out.bin"));
}

TEST(PackRefusals, BadBuildTimeTexts)
{
    struct text_case {
        std::vector<std::string> args;
        const char *expected;
    };
    const std::vector<text_case> cases = {
        {{"--target-spec", "{NOPE}\\x"},
         "target spec '{NOPE}\\x': unknown key {NOPE} (the keys are TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, "
         "HOME, CACHE_DIR, PRODUCT, VERSION, FILE_VERSION, PRODUCT_VERSION, RANDOM, TIME_US, TIME)"},
        {{"--target-spec", "{TEMP}\\run_{}"}, nullptr},
        {{"--target-spec", "{TEMP}\\run_{PID"}, "target spec '{TEMP}\\run_{PID': placeholder at unit 11 is not closed with '}'"},
        {{"--target-spec", "{TEMP}\\run}"}, "target spec '{TEMP}\\run}': '}' closes no placeholder"},
        {{"--target-spec", "onefile_{PID}"},
         "target spec 'onefile_{PID}': the spec must begin with an absolute folder: {TEMP}, {HOME}, {CACHE_DIR}, "
         "{PROGRAM_DIR} or a drive such as C:\\"},
        {{"--target-spec", "{PID}\\x"}, "target spec '{PID}\\x': {PID} cannot begin the spec: it is not an absolute folder"},
        {{"--target-spec", "{TEMP}"},
         "target spec '{TEMP}': the start must be followed by '\\' and a folder name: the launcher removes the whole "
         "folder when the run ends"},
        {{"--target-spec", "C:\\"}, nullptr},
        {{"--target-spec", "{TEMP}\\..\\{RANDOM}"},
         "target spec '{TEMP}\\..\\{RANDOM}': '..' as a folder name would leave the target folder"},
        {{"--target-spec", "{HOME}\\a\\\\{PID}"},
         "target spec '{HOME}\\a\\\\{PID}': it has an empty folder name (two backslashes in a row, or one at the end)"},
        {{"--target-spec", "{TEMP}\\{CACHE_DIR}"},
         "target spec '{TEMP}\\{CACHE_DIR}': {CACHE_DIR} gives a whole path and can only begin the spec"},
        {{"--target-spec", "{TEMP}\\a|b_{PID}"},
         "target spec '{TEMP}\\a|b_{PID}': it holds '|', which Windows does not allow in paths"},
        {{"--target-spec", "{TEMP}/x_{PID}"}, "target spec '{TEMP}/x_{PID}': it holds '/' (use '\\' between folders)"},
        {{"--target-spec", "{PROGRAM_BASE}"},
         "target spec '{PROGRAM_BASE}': {PROGRAM_BASE} names the launcher's own file; add text right after it, as "
         "in {PROGRAM_BASE}_files"},
        {{"--target-spec", "{TEMP}\\{Product}_{PID}", "--product", "A: B"},
         "target spec '{TEMP}\\{Product}_{PID}': it uses {PRODUCT}, and the product name 'A: B' holds a character "
         "that Windows does not allow in a folder name"},
        {{"--product", ""}, "--product: the product name is empty"},
        {{"--version", "v2"}, "--version 'v2': the version must begin with a number, as in 1.1.0.0"},
        {{"--version", "1.70000"}, "--version '1.70000': each number of a version must be at most 65535"},
        {{"--icon", "ICON"}, "--icon '{ICON}': not a Windows icon (.ico) file"},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        support::TestFolder scratch;
        make_app(scratch / "app");
        support::write_file(scratch / "bad.ico", "not an icon");
        std::vector<std::string> args{"build", scratch / "app", "-o", scratch / "out.exe"};
        for (const std::string &a : c.args)
            args.push_back(a == "ICON" ? (scratch / "bad.ico").string() : a);
        support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, 1);
        if (c.expected)
            EXPECT_EQ(r.err, "mervax-pack: " + replace_all(c.expected, "{ICON}", scratch / "bad.ico") + "\n");
        else
            EXPECT_NE(r.err.find("mervax-pack: target spec '" + c.args[1] + "': "), std::string::npos) << r.err;
        EXPECT_FALSE(support::file_exists(scratch / "out.exe"));
    }
}

TEST(PackCli, CommandLineAndInputErrors)
{
    support::TestFolder scratch;
    make_app(scratch / "app");
    support::write_file(scratch / "plain.txt", "just some text that is no payload block");
    const std::string library = fixture("app64.dll"), plain = scratch / "plain.txt", missing = scratch / "no/such/dir/o.bin";
    struct cli_case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<cli_case> cases = {
        {{"block", scratch / "app"}, "block needs -o FILE"},
        {{"block", scratch / "app", "-o", scratch / "o", "--level", "23"}, "--level '23': give a number from 1 to 22"},
        {{"block", scratch / "app", "-o", scratch / "o", "--product", "X"}, "option --product does not apply to block"},
        {{"build", scratch / "app", "-o", scratch / "o", "--frobnicate"},
         "unknown option --frobnicate (see mervax-pack --help)"},
        {{"build", scratch / "app", scratch / "app", "-o", scratch / "o"},
         "build takes one application folder (see mervax-pack --help)"},
        {{"pack", scratch / "app"}, "unknown command 'pack' (see mervax-pack --help)"},
        {{"list", library}, "'" + library + "': no launcher descriptor: not a launcher made by this packer"},
        {{"list", plain},
         "'" + plain + "' holds no payload block: damaged payload block: header gives index length "
         "7885648055778899306 and stream length 8367816168101388389, more than the 39 bytes there are"},
        {{"block", scratch / "app", "-o", missing}, "cannot write '" + missing + "': No such file or directory"},
    };
    for (const cli_case &c : cases) {
        SCOPED_TRACE(c.expected);
        support::CommandResult r = support::run_packer(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mervax-pack: " + c.expected + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(support::file_exists(scratch / "o"));

    support::CommandResult help = support::run_packer({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("mervax-pack build APP_DIR -o OUT.exe"), std::string::npos);
    support::CommandResult version = support::run_packer({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("mervax-pack 1.1.0 (zstd ", 0), 0u) << version.out;
}

} // namespace

namespace {

// A packer whose prebuilt launcher is a foreign image (a DLL, see
// CMakeLists.txt) refuses to pack with the image writer's one line, before
// it compresses anything, and writes nothing.
TEST(PackRefusals, ForeignPrebuiltImageIsRefusedWithOneLine)
{
    support::TestFolder scratch;
    make_app(scratch / "app");
    support::write_file(scratch / "b.bin", "block");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"build", scratch / "app", "-o", scratch / "out.exe"},
          std::vector<std::string>{"embed", scratch / "b.bin", "-o", scratch / "out.exe"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{MERVAX_FOREIGN_PACKER};
        argv.insert(argv.end(), args.begin(), args.end());
        support::CommandResult r = support::run_command(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "mervax-pack: the prebuilt launcher image is refused: it is not a Windows program (a DLL, or "
                         "not marked executable)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(support::file_exists(scratch / "out.exe"));
    }
}

} // namespace
