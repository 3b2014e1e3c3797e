// Packing a program instead of a library: which file becomes the first
// entry (named or picked), the descriptor's program option, what the
// packer refuses as a program, and the subsystem and execution level the
// launcher takes from the program when the options do not give them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "payload/descriptor.h"
#include "tests/pack/pack_common.h"
#include "tests/support/little_endian.h"

namespace {

using namespace pack_tests;
using json = nlohmann::json;

// A folder's files: name in the folder -> the fixture it copies, or its
// content after a '='.
using FixtureTree = std::map<std::string, std::string>;

fs::path make_folder(const support::TestFolder &scratch, const FixtureTree &files)
{
    const fs::path dir = scratch / "app";
    fs::create_directories(dir);
    for (const auto &[name, source] : files)
        support::write_file(dir / name, source.rfind('=', 0) == 0 ? source.substr(1) : support::read_file(fixture(source)));
    return dir;
}

// The options word of the launcher's descriptor, found by its magic.
uint32_t descriptor_options(const std::string &image)
{
    const uint8_t magic[16] = LAUNCHER_DESCRIPTOR_MAGIC_BYTES;
    const size_t at = image.find(std::string(magic, magic + sizeof magic));
    if (at == std::string::npos)
        throw std::runtime_error("no descriptor in the launcher");
    return static_cast<uint32_t>(little_endian::read(image, at + offsetof(launcher_descriptor, options), 4));
}

TEST(PackProgram, TheApplicationIsFirstAndTheDescriptorSaysWhichKind)
{
    const struct {
        const char *name;
        FixtureTree files;
        std::vector<std::string> args;
        const char *first; // the payload's first entry
        bool program;      // LAUNCHER_OPTION_PROGRAM set
    } cases[] = {
        {"named program beside a library that exports run_code",
         {{"app.dll", "app64.dll"}, {"tool.exe", "program64.exe"}}, {"--program", "tool.exe"}, "tool.exe", true},
        {"named program in a subfolder, given with a backslash",
         {{"bin/tool.exe", "program64.exe"}, {"z.txt", "app64.dll"}}, {"--program", "bin\\tool.exe"}, "bin\\tool.exe",
         true},
        {"named library beside a program", {{"app.dll", "app64.dll"}, {"tool.exe", "program64.exe"}},
         {"--library", "app.dll"}, "app.dll", false},
        {"picked: a library that exports run_code, as ever, beside a program",
         {{"app.dll", "app64.dll"}, {"tool.exe", "program64.exe"}}, {}, "app.dll", false},
        {"picked: the only program, when no DLL exports run_code",
         {{"helper.dll", "noexport64.dll"}, {"tool.exe", "program64.exe"}, {"old.exe", "program32.exe"}}, {}, "tool.exe",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        std::vector<std::string> args{"--level", "1", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path exe = support::pack_build(make_folder(scratch, c.files), scratch / "out.exe", args);
        EXPECT_EQ(descriptor_options(support::read_file(exe)), c.program ? LAUNCHER_OPTION_PROGRAM : 0u);
        const support::CommandResult listed = support::run_packer({"list", "--json", exe});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const json d = json::parse(listed.out);
        EXPECT_EQ(d["entries"][0]["name"], c.first);
        EXPECT_EQ(d["entries"].size(), c.files.size());
    }
}

// A fixture's bytes with one header field planted, as FixtureTree content:
// the field at `from_header` bytes past the PE signature.
std::string planted(const char *source, size_t from_header, uint64_t value, int count)
{
    const std::string text = support::read_file(fixture(source));
    std::vector<uint8_t> bytes(text.begin(), text.end());
    little_endian::write(bytes, static_cast<size_t>(little_endian::read(bytes, 0x3C, 4)) + from_header, value, count);
    return "=" + std::string(bytes.begin(), bytes.end());
}

// The PE signature, then the file header (Characteristics at 18), then the
// optional header (Subsystem at 68).
constexpr size_t characteristics_field = 4 + 18, subsystem_offset = 4 + 20 + 68;

TEST(PackProgram, WhatCannotBeTheProgramIsRefusedWithOneLine)
{
    const struct {
        const char *name;
        FixtureTree files;
        std::vector<std::string> args;
        int status;
        const char *expected; // the whole standard error
    } cases[] = {
        {"with --library too", {{"tool.exe", "program64.exe"}}, {"--program", "tool.exe", "--library", "app.dll"}, 2,
         "mervax-pack: --program and --library do not go together: the application is a program or a library (see "
         "mervax-pack --help)\n"},
        {"not a PE file", {{"tool.exe", "=#!/bin/sh"}}, {"--program", "tool.exe"}, 1,
         "mervax-pack: program 'tool.exe': not a Windows executable or DLL (no MZ header)\n"},
        {"32-bit program", {{"tool.exe", "program32.exe"}}, {"--program", "tool.exe"}, 1,
         "mervax-pack: program 'tool.exe': not a 64-bit x86 Windows program (machine 0x014C, 32-bit x86, PE32)\n"},
        {"a DLL", {{"app.dll", "app64.dll"}}, {"--program", "app.dll"}, 1,
         "mervax-pack: program 'app.dll': a DLL, not a program (an application library goes with --library)\n"},
        {"missing", {{"app.dll", "app64.dll"}}, {"--program", "tool.exe"}, 1,
         "mervax-pack: program 'tool.exe' is missing from '{DIR}'\n"},
        {"outside the folder", {{"app.dll", "app64.dll"}}, {"--program", "../tool.exe"}, 1,
         "mervax-pack: --program '../tool.exe': '..' as a name component would leave its folder\n"},
        {"native subsystem", {{"tool.exe", planted("program64.exe", subsystem_offset, 1, 2)}}, {"--program", "tool.exe"},
         1,
         "mervax-pack: program 'tool.exe': a program of the subsystem 1, not of Windows GUI (2) or console (3), which "
         "are all that Windows starts as a process\n"},
        {"not an executable image", {{"tool.exe", planted("program64.exe", characteristics_field, 0x0020, 2)}},
         {"--program", "tool.exe"}, 1,
         "mervax-pack: program 'tool.exe': not marked as an executable image (the linker left it unfinished)\n"},
        {"a level Windows does not know", {{"tool.exe", "program64_badlevel.exe"}}, {"--program", "tool.exe"}, 1,
         "mervax-pack: program 'tool.exe': its manifest requests the execution level 'requireAdmin', which Windows "
         "does not know (it knows asInvoker, highestAvailable and requireAdministrator)\n"},
        {"picked: the only candidate, 32-bit", {{"tool.exe", "program32.exe"}}, {}, 1,
         "mervax-pack: program 'tool.exe': not a 64-bit x86 Windows program (machine 0x014C, 32-bit x86, PE32)\n"},
        {"picked: several programs",
         {{"a.exe", "program64.exe"}, {"b.exe", "program64_gui.exe"}, {"c.exe", "program32.exe"},
          {"helper.dll", "noexport64.dll"}},
         {}, 1,
         "mervax-pack: application folder '{DIR}': no top-level .dll exports run_code, and several top-level .exe "
         "files are 64-bit Windows programs ('a.exe', 'b.exe'); name the program with --program\n"},
        {"picked: no candidate can serve", {{"helper.dll", "noexport64.dll"}, {"tool.exe", "program32.exe"}}, {}, 1,
         "mervax-pack: application folder '{DIR}': no top-level .dll exports run_code as a function and no top-level "
         ".exe is a 64-bit Windows program ('helper.dll': the DLL exports no run_code; 'tool.exe': not a 64-bit x86 "
         "Windows program (machine 0x014C, 32-bit x86, PE32)); name the application library with --library or the "
         "program with --program\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        const fs::path dir = make_folder(scratch, c.files);
        std::vector<std::string> args{"build", dir, "-o", scratch / "out.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, c.status) << r.describe();
        std::string expected = c.expected;
        if (size_t at = expected.find("{DIR}"); at != std::string::npos)
            expected.replace(at, 5, dir.string());
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(support::file_exists(scratch / "out.exe"));
    }
}

// ASCII text as a UTF-16LE file with its byte order mark, as FixtureTree content.
std::string utf16_file(const std::string &text)
{
    std::string file = "=\xFF\xFE";
    for (char c : text)
        file += std::string{c, '\0'};
    return file;
}

// The optional header's Subsystem field, at the test's own offsets.
unsigned subsystem_field(const std::string &image)
{
    const size_t optional_header = static_cast<size_t>(little_endian::read(image, 0x3C, 4)) + 24;
    return static_cast<unsigned>(little_endian::read(image, optional_header + 68, 2));
}

TEST(PackProgram, TheLauncherTakesTheProgramsSubsystemAndLevelUnlessGiven)
{
    const struct {
        const char *name;
        const char *program; // the fixture packed as tool.exe
        std::vector<std::string> args;
        unsigned subsystem;
        const char *level;
        const char *note;    // the summary's second line, after "program 'tool.exe': "
        const char *warning; // the whole standard error
        FixtureTree beside = {};
    } cases[] = {
        {"console, no manifest", "program64.exe", {}, 3, "asInvoker",
         "subsystem console, from its header; execution level asInvoker, as Windows runs a program without a manifest",
         ""},
        {"GUI, no manifest", "program64_gui.exe", {}, 2, "asInvoker",
         "subsystem windows, from its header; execution level asInvoker, as Windows runs a program without a manifest",
         ""},
        {"manifest requests administrator", "program64_admin.exe", {}, 3, "requireAdministrator",
         "subsystem console, from its header; execution level requireAdministrator, from its manifest", ""},
        {"prefixed element behind a commented one", "program64_highest.exe", {}, 3, "highestAvailable",
         "subsystem console, from its header; execution level highestAvailable, from its manifest", ""},
        {"manifest without a level", "program64_nolevel.exe", {}, 3, "asInvoker",
         "subsystem console, from its header; execution level asInvoker, as Windows runs a program whose manifest "
         "requests none",
         ""},
        {"a manifest file beside a program without one", "program64.exe", {}, 3, "requireAdministrator",
         "subsystem console, from its header; execution level requireAdministrator, from its manifest file "
         "'Tool.EXE.manifest'",
         "", {{"Tool.EXE.manifest", "=<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel "
                                    "level=\"requireAdministrator\"/></requestedPrivileges></security></trustInfo></assembly>"}}},
        {"a manifest file in UTF-16", "program64.exe", {}, 3, "highestAvailable",
         "subsystem console, from its header; execution level highestAvailable, from its manifest file "
         "'tool.exe.manifest'",
         "", {{"tool.exe.manifest", utf16_file("<requestedExecutionLevel level=\"highestAvailable\"/>")}}},
        {"the embedded manifest before the file", "program64_highest.exe", {}, 3, "highestAvailable",
         "subsystem console, from its header; execution level highestAvailable, from its manifest", "",
         {{"tool.exe.manifest", "=<requestedExecutionLevel level='asInvoker'/>"}}},
        {"both given", "program64_gui.exe", {"--subsystem", "console", "--execution-level", "highestAvailable"}, 3,
         "highestAvailable", "subsystem console, from --subsystem; execution level highestAvailable, from --execution-level",
         ""},
        {"a level below the manifest's", "program64_admin.exe", {"--execution-level", "asInvoker"}, 3, "asInvoker",
         "subsystem console, from its header; execution level asInvoker, from --execution-level",
         "mervax-pack: warning: --execution-level asInvoker: the program 'tool.exe' requests requireAdministrator, and "
         "Windows refuses to start it from a launcher that runs with less\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        FixtureTree files = c.beside;
        files["tool.exe"] = c.program;
        const fs::path dir = make_folder(scratch, files);
        const fs::path exe = scratch / "out.exe";
        std::vector<std::string> args{"build", dir, "-o", exe, "--level", "1", "--program", "tool.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const support::CommandResult r = support::run_packer(args);
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(r.err, c.warning);
        EXPECT_NE(r.out.find("\nprogram 'tool.exe': " + std::string(c.note) + "\n"), std::string::npos) << r.out;

        EXPECT_EQ(subsystem_field(support::read_file(exe)), c.subsystem);
        const support::CommandResult listed = support::run_packer({"list", "--json", exe});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const json d = json::parse(listed.out);
        EXPECT_EQ(d["mode"], "program");
        EXPECT_EQ(d["subsystem"], c.subsystem == 3 ? "console" : "windows");
        EXPECT_EQ(d["execution_level"], c.level);
    }
    // The text form says the mode with the first entry.
    support::TestFolder scratch;
    const fs::path exe = support::pack_build(make_folder(scratch, {{"tool.exe", "program64.exe"}}), scratch / "out.exe",
                                             {"--level", "1", "-q"});
    const support::CommandResult text = support::run_packer({"list", exe});
    EXPECT_NE(text.out.find("\nmode: program ('tool.exe' is started as the child)\n"), std::string::npos) << text.out;
}

// block --program writes the program first; embed --program names it and
// makes the launcher a program's, with the program's own settings.
TEST(PackProgram, EmbedMakesAProgramsLauncherAroundItsBlock)
{
    support::TestFolder scratch;
    const fs::path block = support::pack_block(make_folder(scratch, {{"tool.exe", "program64_admin.exe"}, {"a.txt", "=a"}}),
                                               scratch / "app.block", {"--level", "1", "-q", "--program", "tool.exe"});
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *mode;  // nullptr: refused
        const char *level; // or the whole standard error of the refusal
    } cases[] = {
        {"the first entry named", {"--program", "tool.exe"}, "program", "requireAdministrator"},
        {"no --program: the block as it is", {}, "library", "requireAdministrator"},
        {"another entry named", {"--program", "a.txt"}, nullptr,
         "mervax-pack: --program 'a.txt': block '{BLOCK}': its first entry is 'tool.exe', not the program\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path exe = scratch / "out.exe";
        std::vector<std::string> args{"embed", block, "-o", exe, "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const support::CommandResult r = support::run_packer(args);
        if (!c.mode) {
            EXPECT_EQ(r.status, 1);
            std::string expected = c.level;
            expected.replace(expected.find("{BLOCK}"), 7, block.string());
            EXPECT_EQ(r.err, expected);
            EXPECT_FALSE(support::file_exists(exe));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.describe();
        const support::CommandResult listed = support::run_packer({"list", "--json", exe});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const json d = json::parse(listed.out);
        EXPECT_EQ(d["mode"], c.mode);
        EXPECT_EQ(d["execution_level"], c.level);
        EXPECT_EQ(descriptor_options(support::read_file(exe)), c.mode == std::string("program") ? LAUNCHER_OPTION_PROGRAM : 0u);
        fs::remove(exe);
    }
}

} // namespace
