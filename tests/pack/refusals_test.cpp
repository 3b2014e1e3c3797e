// What the packer refuses, and the one line it says when it does: bad
// application folders, bad libraries, bad build-time texts and bad command
// lines. Each refusal must leave no output file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/pack/pack_common.h"
#include "tests/support/blocks.h"
#include "tests/support/locations.h"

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

void link_to(const std::string &target, const std::string &link)
{
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_symlink(target, link);
}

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
        {"two libraries export run_code",
         [](auto &d) {
             make_app(d);
             support::write_file(d + "/other.DLL", support::read_file(fixture("app64.dll")));
         },
         {},
         "mervax-pack: application folder '{DIR}': several top-level .dll files export run_code ('app.dll', "
         "'other.DLL'); name the application library with --library\n"},
        {"no top-level library exports run_code",
         [](auto &d) {
             support::write_file(d + "/a.dll", support::read_file(fixture("noexport64.dll")));
             support::write_file(d + "/b.dll", support::read_file(check_dll("pc_data_entry.dll")));
         },
         {},
         "mervax-pack: application folder '{DIR}': no top-level .dll exports run_code as a function ('a.dll': "
         "the DLL exports no run_code; 'b.dll': run_code is exported as data, not as a function); name the "
         "application library with --library\n"},
        {"run_code is data", [](auto &d) { support::write_file(d + "/app.dll", support::read_file(check_dll("pc_data_entry.dll"))); },
         {}, "mervax-pack: application library 'app.dll': run_code is exported as data, not as a function\n"},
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
        {"the child host's name, in another case", [](auto &d) { make_app(d); touch(d + "/.Mervax-HOST.exe"); }, {},
         "mervax-pack: refusing '.Mervax-HOST.exe': the launcher keeps the child host that runs the application "
         "under this name, in any letter case\n"},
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
        // A folder that CI packs without having made it must not carry a file
        // from elsewhere on the machine; {ABOVE} is the folder's parent, resolved.
        {"link out of the folder by absolute path",
         [](auto &d) { make_app(d); touch(d + "/../outside.txt"); link_to(d + "/../outside.txt", d + "/shadow.txt"); },
         {}, "mervax-pack: refusing 'shadow.txt': it is a link to '{ABOVE}/outside.txt', outside the folder\n"},
        {"link up out of the folder",
         [](auto &d) { make_app(d); touch(d + "/../outside.txt"); link_to("../../outside.txt", d + "/data/up.txt"); }, {},
         "mervax-pack: refusing 'data/up.txt': it is a link to '{ABOVE}/outside.txt', outside the folder\n"},
        {"link chain that leaves the folder",
         [](auto &d) {
             make_app(d);
             touch(d + "/../outside.txt");
             link_to("data/hop.txt", d + "/chain.txt"); // to a link inside, which leads out
             link_to("../../outside.txt", d + "/data/hop.txt");
         },
         {}, "mervax-pack: refusing 'chain.txt': it is a link to '{ABOVE}/outside.txt', outside the folder\n"},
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
            EXPECT_EQ(r.err, replace_all(replace_all(c.expected, "{DIR}", dir), "{ABOVE}",
                                         std::filesystem::weakly_canonical(scratch.path()).string()));
        else
            EXPECT_EQ(r.err, "mervax-pack: refusing '" + deep_name(4096) +
                                 "': the name is 4096 UTF-16 units long, more than the 4095 that a payload "
                                 "name can hold\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(support::file_exists(scratch / "out.bin"));
    }
}

// What would make a launcher that cannot run, or destroy the packer, in
// every command that writes: a file that is no payload block given to
// embed, a name under which the launcher keeps its marker of the run folder
// (in any letter case, at the folder's top), names that Windows takes for
// one, and the packer's own executable as the output. Each is one line on
// standard error and leaves nothing written.
TEST(PackRefusals, WhatWouldMakeNoRunnableLauncherOrReplaceThePacker)
{
    namespace pl = support::payload;
    const std::string app_dll = support::read_file(fixture("app64.dll"));
    struct refusal_case {
        const char *name;
        // Prepares scratch and returns the packer's arguments; {S} is scratch.
        std::function<std::vector<std::string>(const fs::path &scratch)> setup;
        const char *expected;
    };
    auto block_file = [&](const fs::path &scratch, const std::vector<pl::Entry> &entries) {
        support::write_file(scratch / "b.bin", pl::block_of(entries));
        return std::vector<std::string>{"embed", scratch / "b.bin", "-o", scratch / "out.exe"};
    };
    // An application folder that also holds `file`, given to `command`.
    auto folder_with = [](std::string command, std::string file) {
        return [command, file](const fs::path &scratch) {
            make_app(scratch / "app");
            support::write_file(scratch / "app" / file, "mine");
            return std::vector<std::string>{command, scratch / "app", "-o", scratch / "out.exe"};
        };
    };
    // A copy of the packer (the one that runs), and the output: the copy
    // itself or a hard link to it.
    auto onto_packer = [](std::string output) {
        return [output](const fs::path &scratch) {
            make_app(scratch / "app");
            fs::copy_file(support::packer_path(), scratch / "packer");
            if (output != "packer")
                fs::create_hard_link(scratch / "packer", scratch / output);
            return std::vector<std::string>{"build", scratch / "app", "-o", scratch / output};
        };
    };
    const std::vector<refusal_case> cases = {
        {"embed a text file",
         [](const fs::path &scratch) {
             support::write_file(scratch / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
             return std::vector<std::string>{"embed", scratch / "passwd", "-o", scratch / "out.exe"};
         },
         "mervax-pack: '{S}/passwd' is not a payload block made by mervax-pack (it does not end in the trailer of a "
         "block of its size)\n"},
        {"embed a DLL",
         [](const fs::path &scratch) {
             return std::vector<std::string>{"embed", fixture("app64.dll"), "-o", scratch / "out.exe"};
         },
         nullptr /* the fixture's path: below */},
        {"embed a finished launcher",
         [](const fs::path &scratch) {
             make_app(scratch / "app");
             support::pack_build(scratch / "app", scratch / "done.exe", {"-q", "--level", "3"});
             return std::vector<std::string>{"embed", scratch / "done.exe", "-o", scratch / "out.exe"};
         },
         "mervax-pack: '{S}/done.exe' is not a payload block made by mervax-pack (a Windows image; embed takes what "
         "mervax-pack block writes)\n"},
        {"embed a block holding the marker's name",
         [&](const fs::path &scratch) { return block_file(scratch, {{"app.dll", app_dll}, {".Mervax-Run", "x"}}); },
         "mervax-pack: block '{S}/b.bin' holds the entry '.Mervax-Run': the launcher keeps its marker of the run "
         "folder under this name, in any letter case\n"},
        {"embed a block whose names differ only in case",
         [&](const fs::path &scratch) {
             return block_file(scratch, {{"app.dll", app_dll}, {"data\\A.txt", "A"}, {"data\\a.txt", "a"}});
         },
         "mervax-pack: block '{S}/b.bin' holds the entry 'data\\a.txt': it differs from 'data\\A.txt' only in "
         "letter case, and Windows would take them for one name\n"},
        {"build a folder holding the marker's name", folder_with("build", ".mervax-run"),
         "mervax-pack: refusing '.mervax-run': the launcher keeps its marker of the run folder under this name, in "
         "any letter case\n"},
        {"block of a folder with a folder of the marker's name in capitals", folder_with("block", ".MERVAX-RUN/x"),
         "mervax-pack: refusing '.MERVAX-RUN': the launcher keeps its marker of the run folder under this name, in "
         "any letter case\n"},
        {"build a folder holding the completion record's name", folder_with("build", ".Mervax-Cache"),
         "mervax-pack: refusing '.Mervax-Cache': the launcher keeps a cached folder's completion record under this "
         "name, in any letter case\n"},
        {"build onto the packer's own executable", onto_packer("packer"),
         "mervax-pack: refusing to write '{S}/packer': it is the packer's own executable\n"},
        {"build onto the packer's own executable, by another name", onto_packer("out.exe"),
         "mervax-pack: refusing to write '{S}/out.exe': it is the packer's own executable\n"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        std::vector<std::string> argv = c.setup(scratch.path());
        // The packer that runs is a copy in the scratch folder when the case
        // made one, so that a fault replaces no packer of the build.
        const bool own_copy = support::file_exists(scratch / "packer");
        argv.insert(argv.begin(), own_copy ? (scratch / "packer").string() : support::packer_path().string());
        const std::string before = own_copy ? support::read_file(scratch / "packer") : "";
        support::CommandResult r = support::run_command(argv);
        EXPECT_EQ(r.status, 1);
        const std::string expected =
            c.expected ? replace_all(c.expected, "{S}", scratch.path().string())
                       : "mervax-pack: '" + fixture("app64.dll").string() +
                             "' is not a payload block made by mervax-pack (a Windows image; embed takes what "
                             "mervax-pack block writes)\n";
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
        if (own_copy)
            EXPECT_TRUE(support::read_file(scratch / "packer") == before) << "the packer was replaced";
        else
            EXPECT_FALSE(support::file_exists(scratch / "out.exe"));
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
        std::optional<std::string> expected; // none: a target-spec refusal, checked by its start
    };
    auto own_path_key = [](const std::string &key) {
        return "{" + key + "} cannot be in a target spec: the launcher's parent expands it from the command it was "
               "started with and its child from its own full path, so the two would name different folders (begin "
               "the spec with {TEMP}, {CACHE_DIR} or {HOME})";
    };
    const std::vector<text_case> cases = {
        {{"--target-spec", "{NOPE}\\x"},
         "target spec '{NOPE}\\x': unknown key {NOPE} (the keys are TEMP, PID, HOME, CACHE_DIR, PRODUCT, VERSION, "
         "FILE_VERSION, PRODUCT_VERSION, RANDOM, TIME_US, TIME)"},
        {{"--target-spec", "{TEMP}\\run_{}"}, std::nullopt},
        {{"--target-spec", "{TEMP}\\run_{PID"}, "target spec '{TEMP}\\run_{PID': placeholder at unit 11 is not closed with '}'"},
        {{"--target-spec", "{TEMP}\\run}"}, "target spec '{TEMP}\\run}': '}' closes no placeholder"},
        {{"--target-spec", "onefile_{PID}"},
         "target spec 'onefile_{PID}': the spec must begin with an absolute folder: {TEMP}, {HOME}, {CACHE_DIR} or "
         "a drive such as C:\\"},
        {{"--target-spec", "{PID}\\x"}, "target spec '{PID}\\x': {PID} cannot begin the spec: it is not an absolute folder"},
        {{"--target-spec", "{TEMP}"},
         "target spec '{TEMP}': the start must be followed by '\\' and a folder name: the launcher removes the whole "
         "folder when the run ends"},
        // A start run together with the next name would make {TEMP}x, a new
        // folder beside TEMP that the run leaves behind.
        {{"--target-spec", "{TEMP}x\\{PID}"},
         "target spec '{TEMP}x\\{PID}': the start must be followed by '\\' and a folder name: the launcher removes "
         "the whole folder when the run ends"},
        {{"--target-spec", "C:\\"}, std::nullopt},
        {{"--target-spec", "{TEMP}\\..\\{RANDOM}"},
         "target spec '{TEMP}\\..\\{RANDOM}': '..' as a folder name would leave the target folder"},
        {{"--target-spec", "{HOME}\\a\\\\{PID}"},
         "target spec '{HOME}\\a\\\\{PID}': it has an empty folder name (two backslashes in a row, or one at the end)"},
        {{"--target-spec", "{TEMP}\\{CACHE_DIR}"},
         "target spec '{TEMP}\\{CACHE_DIR}': {CACHE_DIR} gives a whole path and can only begin the spec"},
        {{"--target-spec", "{TEMP}\\a|b_{PID}"},
         "target spec '{TEMP}\\a|b_{PID}': it holds '|', which Windows does not allow in paths"},
        {{"--target-spec", "{TEMP}/x_{PID}"}, "target spec '{TEMP}/x_{PID}': it holds '/' (use '\\' between folders)"},
        // The parent expands these from its command line, the child from its
        // full path: started as "pd" the parent writes to .\pd\x_... and the
        // child finds no library there.
        {{"--target-spec", "{PROGRAM_DIR}\\x_{RANDOM}"},
         "target spec '{PROGRAM_DIR}\\x_{RANDOM}': " + own_path_key("PROGRAM_DIR")},
        {{"--target-spec", "{PROGRAM_BASE}_files"}, "target spec '{PROGRAM_BASE}_files': " + own_path_key("PROGRAM_BASE")},
        {{"--target-spec", "{TEMP}\\{program}_{RANDOM}"},
         "target spec '{TEMP}\\{program}_{RANDOM}': " + own_path_key("PROGRAM")},
        // Device names, which Windows reserves in every folder and with any
        // extension; a varying key that can be one digit can make one.
        {{"--target-spec", "{TEMP}\\CON"}, "target spec '{TEMP}\\CON': folder name 'CON' is a reserved device name on Windows"},
        {{"--target-spec", "{TEMP}\\NUL"}, "target spec '{TEMP}\\NUL': folder name 'NUL' is a reserved device name on Windows"},
        {{"--target-spec", "{TEMP}\\aux.{RANDOM}"},
         "target spec '{TEMP}\\aux.{RANDOM}': folder name 'aux.{RANDOM}' is a reserved device name on Windows, as "
         "'aux' is with any extension"},
        {{"--target-spec", "{TEMP}\\com1\\{RANDOM}"},
         "target spec '{TEMP}\\com1\\{RANDOM}': folder name 'com1' is a reserved device name on Windows"},
        {{"--target-spec", "{TEMP}\\Lpt{PID} .d"},
         "target spec '{TEMP}\\Lpt{PID} .d': folder name 'Lpt{PID} .d' becomes a reserved device name on Windows "
         "whenever {PID} is a single digit (as in 'Lpt4')"},
        {{"--target-spec", "{TEMP}\\x_{RANDOM}."},
         "target spec '{TEMP}\\x_{RANDOM}.': folder name 'x_{RANDOM}.' ends in a dot or a blank, which Windows drops"},
        // Only the last folder is the run's and is removed; a varying one
        // above it would stay after every run.
        {{"--target-spec", "{TEMP}\\run_{RANDOM}\\app"},
         "target spec '{TEMP}\\run_{RANDOM}\\app': folder 'run_{RANDOM}' above the run's own folder holds {RANDOM}: "
         "the run removes only its own folder, so every run would leave a new one behind (put the varying keys in "
         "the last folder name)"},
        // The build-time texts as they will stand in the folder names.
        {{"--target-spec", "{TEMP}\\{PRODUCT}\\{RANDOM}", "--product", ".."},
         "target spec '{TEMP}\\{PRODUCT}\\{RANDOM}': with the product name '..', '..' as a folder name would leave "
         "the target folder"},
        {{"--target-spec", "{TEMP}\\{PRODUCT}\\{RANDOM}", "--product", "a."},
         "target spec '{TEMP}\\{PRODUCT}\\{RANDOM}': with the product name 'a.', folder name 'a.' ends in a dot or a "
         "blank, which Windows drops"},
        {{"--target-spec", "{TEMP}\\run_{PRODUCT}", "--product", "a b "},
         "target spec '{TEMP}\\run_{PRODUCT}': with the product name 'a b ', folder name 'run_a b ' ends in a dot or "
         "a blank, which Windows drops"},
        {{"--target-spec", "{TEMP}\\{PRODUCT}\\{RANDOM}", "--product", "a\\b"},
         "target spec '{TEMP}\\{PRODUCT}\\{RANDOM}': it uses {PRODUCT}, and the product name 'a\\b' holds a "
         "backslash, which would split the folder name in two"},
        {{"--target-spec", "{TEMP}\\{PRODUCT}_{PID}", "--product", "a/b"},
         "target spec '{TEMP}\\{PRODUCT}_{PID}': it uses {PRODUCT}, and the product name 'a/b' holds '/', which "
         "Windows reads as '\\' and which would split the folder name in two"},
        {{"--target-spec", "{TEMP}\\{Product}_{PID}", "--product", "A: B"},
         "target spec '{TEMP}\\{Product}_{PID}': it uses {PRODUCT}, and the product name 'A: B' holds a character "
         "that Windows does not allow in a folder name"},
        {{"--target-spec", "{TEMP}\\{PRODUCT}.{PID}", "--product", "Prn"},
         "target spec '{TEMP}\\{PRODUCT}.{PID}': with the product name 'Prn', folder name 'Prn.{PID}' is a reserved "
         "device name on Windows, as 'Prn' is with any extension"},
        {{"--target-spec", "{TEMP}\\lpt{VERSION}.{RANDOM}", "--version", "1"},
         "target spec '{TEMP}\\lpt{VERSION}.{RANDOM}': with the version '1', folder name 'lpt1.{RANDOM}' is a "
         "reserved device name on Windows, as 'lpt1' is with any extension"},
        // The version rule lets no trailing dot through.
        {{"--target-spec", "{TEMP}\\{VERSION}\\{RANDOM}", "--version", "1."},
         "--version '1.': number 2 is missing; a version is one to four numbers from 0 to 65535 separated by dots, as "
         "in 1.2.3.4"},
        // The cache spec: a target spec's rules, and no key that varies, since
        // every start must find the one folder again.
        {{"--cache-spec", "{TEMP}\\cache_{PID}"},
         "cache spec '{TEMP}\\cache_{PID}': {PID} differs from run to run, so every start would unpack a cache of "
         "its own and none would be used again"},
        {{"--cache-spec", "{CACHE_DIR}\\{RANDOM}\\x"},
         "cache spec '{CACHE_DIR}\\{RANDOM}\\x': {RANDOM} differs from run to run, so every start would unpack a "
         "cache of its own and none would be used again"},
        {{"--cache-spec", "{PROGRAM_DIR}\\cache"}, "cache spec '{PROGRAM_DIR}\\cache': " + own_path_key("PROGRAM_DIR")},
        {{"--cache-spec", "{TEMP}\\{PRODUCT}", "--product", "Nul"},
         "cache spec '{TEMP}\\{PRODUCT}': with the product name 'Nul', folder name 'Nul' is a reserved device name "
         "on Windows"},
        {{"--product", ""}, "--product: the text is empty"},
        {{"--version", "v2"}, "--version 'v2': 'v' where a number belongs; a version is one to four numbers from 0 "
                              "to 65535 separated by dots, as in 1.2.3.4"},
        {{"--version", "1.70000"}, "--version '1.70000': number 2 is larger than 65535; a version is one to four "
                                   "numbers from 0 to 65535 separated by dots, as in 1.2.3.4"},
        {{"--version", "1.2.3.4.5"}, "--version '1.2.3.4.5': more than four numbers; a version is one to four "
                                     "numbers from 0 to 65535 separated by dots, as in 1.2.3.4"},
        {{"--version", "1.2-beta"}, "--version '1.2-beta': '-' where a dot or a digit belongs; a version is one to "
                                    "four numbers from 0 to 65535 separated by dots, as in 1.2.3.4"},
        {{"--icon", "ICON"}, "--icon '{ICON}': not a Windows icon (.ico) file"},
        // Never opened, so nothing waits for a writer or reads without end.
        {{"--icon", "FIFO"}, "cannot read icon '{FIFO}': it is a FIFO, not a regular file"},
        {{"--icon", "DIR"}, "cannot read icon '{DIR}': it is a directory, not a regular file"},
        {{"--icon", "BIG"}, "cannot read icon '{BIG}': it is larger than 4194304 bytes"},
    };
    for (const text_case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        support::TestFolder scratch;
        make_app(scratch / "app");
        support::write_file(scratch / "bad.ico", "not an icon");
        ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
        mkdir((scratch / "dir").c_str(), 0755);
        // Sparse: a bound that reads it whole would still pass.
        support::write_file(scratch / "big.ico", "");
        ASSERT_EQ(truncate((scratch / "big.ico").c_str(), off_t(64) << 20), 0);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"ICON", scratch / "bad.ico"}, {"FIFO", scratch / "fifo"}, {"DIR", scratch / "dir"}, {"BIG", scratch / "big.ico"}};
        std::vector<std::string> args{"build", scratch / "app", "-o", scratch / "out.exe"};
        std::string expected = c.expected.value_or("");
        for (std::string a : c.args) {
            for (const auto &[key, path] : files) {
                expected = replace_all(expected, "{" + key + "}", path);
                if (a == key)
                    a = path;
            }
            args.push_back(a);
        }
        support::CommandResult r = support::run_packer(args, {.timeout_ms = 60000});
        EXPECT_EQ(r.status, 1);
        if (c.expected)
            EXPECT_EQ(r.err, "mervax-pack: " + expected + "\n");
        else
            EXPECT_NE(r.err.find("mervax-pack: target spec '" + c.args[1] + "': "), std::string::npos) << r.err;
        EXPECT_FALSE(support::file_exists(scratch / "out.exe"));
    }
}

// The neighbours of the refused specs are taken: names that only begin like
// a device, keys that can never give a device name, product names that form
// a Windows name where they stand. A spec without a varying key is taken
// with a warning that says what a second run and a left-behind folder meet.
TEST(PackSpecs, NeighboursOfRefusedSpecsAreTakenAndAFixedFolderIsWarnedOf)
{
    auto fixed = [](const std::string &spec, const std::string &then) {
        return "mervax-pack: warning: target spec '" + spec +
               "' has none of {PID}, {TIME_US}, {TIME} or {RANDOM}: every run uses the one folder, so a second run "
               "while one runs is refused because that folder exists, and " + then + "\n";
    };
    const std::string swept = "a folder that a killed run left behind is removed at the next start of the same "
                              "application by the same user";
    const struct {
        std::vector<std::string> args;
        std::string expected_err;
    } cases[] = {
        {{"--target-spec", "{TEMP}\\console_{RANDOM}"}, ""},
        {{"--target-spec", "{TEMP}\\aux{RANDOM}"}, ""},    // 14 units before any dot
        {{"--target-spec", "{TEMP}\\com{PID}{PID}"}, ""},  // two digits at least
        {{"--target-spec", "{TEMP}\\com{TIME_US}"}, ""},   // always six digits
        {{"--target-spec", "{TEMP}\\nul_{PID}.{RANDOM}"}, ""},
        {{"--target-spec", "{TEMP}\\{PRODUCT}\\{RANDOM}", "--product", "a.b"}, ""},
        {{"--target-spec", "{TEMP}\\{PRODUCT}_{RANDOM}", "--product", "a b "}, ""},
        {{"--target-spec", "{TEMP}\\com{VERSION}_{PID}", "--version", "1"}, ""},
        {{"--target-spec", "{TEMP}\\auxiliary"}, fixed("{TEMP}\\auxiliary", swept)},
        {{"--target-spec", "{TEMP}\\fixed_{PRODUCT}", "--product", "Fixed"}, fixed("{TEMP}\\fixed_{PRODUCT}", swept)},
        // A brace in a value keeps the launcher from writing the spec as the
        // pattern that its sweep matches names with.
        {{"--target-spec", "{TEMP}\\fixed_{PRODUCT}", "--product", "a{b}"},
         fixed("{TEMP}\\fixed_{PRODUCT}", "a folder that a killed run left behind stays in the way of every later run "
                                          "(the product name 'a{b}' holds a brace, which keeps the next start from "
                                          "recognising it)")},
    };
    support::TestFolder scratch;
    support::write_file(scratch / "b.bin", support::payload::block_of({{"app.dll", "MZ"}}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args{"embed", scratch / "b.bin", "-o", scratch / "out.exe", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.expected_err);
        EXPECT_TRUE(support::file_exists(scratch / "out.exe"));
        std::filesystem::remove(scratch / "out.exe");
    }
}

// Usage errors (the command line does not say what to do) exit 2 with one
// line that points at --help; failures of the work exit 1.
TEST(PackCli, CommandLineAndInputErrors)
{
    support::TestFolder scratch;
    make_app(scratch / "app");
    support::write_file(scratch / "plain.txt", "just some text that is no payload block");
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
    const std::string library = fixture("app64.dll"), plain = scratch / "plain.txt", missing = scratch / "no/such/dir/o.bin";
    const std::string fifo = scratch / "fifo";
    const std::string help = " (see mervax-pack --help)";
    struct cli_case {
        std::vector<std::string> args;
        int status;
        std::string expected;
    };
    const std::vector<cli_case> cases = {
        {{}, 2, "no command given" + help},
        {{"block", scratch / "app"}, 2, "block needs -o FILE" + help},
        {{"block", scratch / "app", "-o", scratch / "o", "--level", "23"}, 2, "--level '23': give a number from 1 to 22" + help},
        {{"block", scratch / "app", "-o", scratch / "o", "--window-log", "28"}, 2,
         "--window-log '28': give a number from 10 to 27" + help},
        {{"block", scratch / "app", "-o", scratch / "o", "--product", "X"}, 2, "option --product does not apply to block" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "--frobnicate"}, 2, "unknown option --frobnicate" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "-x"}, 2, "unknown option -x" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "--product", "A", "--product", "B"}, 2,
         "option --product is given twice" + help},
        {{"build", scratch / "app", "-o"}, 2, "option -o needs a value" + help},
        {{"build", scratch / "app", scratch / "app", "-o", scratch / "o"}, 2, "build takes one application folder" + help},
        {{"block", scratch / "app", "-o", scratch / "o", "--exclude", "./build"}, 2,
         "--exclude './build': '.' is no name in the folder; write the path from the folder's top" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "--execution-level", "admin"}, 2,
         "--execution-level 'admin': give one of requireAdministrator, highestAvailable, asInvoker" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "--subsystem", "gui"}, 2,
         "--subsystem 'gui': give one of windows, console" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "--app-dll-search", "path"}, 2,
         "--app-dll-search 'path': give one of narrow, standard" + help},
        // The standard order only unelevated: the default level is elevated.
        {{"build", scratch / "app", "-o", scratch / "o", "--app-dll-search", "standard"}, 2,
         "--app-dll-search standard needs --execution-level asInvoker: at requireAdministrator the application "
         "would load DLLs that the user's unelevated processes can put on its search path" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "--app-dll-search", "standard", "--execution-level",
          "highestAvailable"},
         2,
         "--app-dll-search standard needs --execution-level asInvoker: at highestAvailable the application "
         "would load DLLs that the user's unelevated processes can put on its search path" + help},
        {{"build", scratch / "app", "-o", scratch / "o", "--json"}, 2, "option --json does not apply to build" + help},
        {{"pack", scratch / "app"}, 2, "unknown command 'pack'" + help},
        {{"list", plain, "-q"}, 2, "list takes no options but --json" + help},
        {{"list", plain, "--json=yes"}, 2, "option --json takes no value" + help},
        {{"list", library}, 1, "'" + library + "' is not a launcher or a payload block made by mervax-pack (a Windows image: no launcher descriptor: not a "
         "launcher made by this packer)"},
        {{"list", plain}, 1, "'" + plain + "' is not a launcher or a payload block made by mervax-pack"},
        {{"list", fifo}, 1, "cannot read file '" + fifo + "': it is a FIFO, not a regular file"},
        {{"block", scratch / "app", "-o", missing}, 1, "cannot write '" + missing + "': No such file or directory"},
        {{"build", scratch / "app", "-o", scratch / "o", "--dll-path", plain}, 1,
         "--dll-path '" + plain + "': no such folder"},
        {{"block", scratch / "app", "-o", scratch / "o", "--depfile", scratch / "o"}, 2,
         "--depfile needs a file of its own beside -o FILE" + help},
        {{"block", scratch / "app", "-o", scratch / "o", "--depfile", scratch / "app/app.dll"}, 1,
         "refusing to write '" + (scratch / "app/app.dll").string() +
             "': it is the input 'app.dll' of the application folder, which the packer reads"},
        {{"list", plain, "--depfile", scratch / "d"}, 2, "option --depfile does not apply to list" + help},
    };
    for (const cli_case &c : cases) {
        SCOPED_TRACE(c.expected);
        support::CommandResult r = support::run_packer(c.args, {.timeout_ms = 60000});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "mervax-pack: " + c.expected + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(support::file_exists(scratch / "o"));

    support::CommandResult shown = support::run_packer({"--help"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("mervax-pack build APP_DIR -o OUT.exe"), std::string::npos);
    // Every key the launcher expands, from the one list.
    for (const char *key : {"{TEMP}", "{PROGRAM_DIR}", "{CACHE_DIR}", "{PRODUCT_VERSION}", "{TIME_US}", "{TIME}"})
        EXPECT_NE(shown.out.find(key), std::string::npos) << key;
    EXPECT_EQ(support::run_packer({"build", "x", "--help"}).out, shown.out);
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
