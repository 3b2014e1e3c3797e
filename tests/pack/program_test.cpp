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

// Builds the folder to pack under the caller's scratch folder, so it lasts only as long as that
// does. Only a '=' in first position marks literal content, and it is cut off: "=#!/bin/sh" writes
// "#!/bin/sh", while "app64.dll" copies the bytes of that fixture.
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
    // The macro expands to a brace initializer, so it needs an array to land in. The search string
    // is then built from a pointer range, which keeps all 16 bytes even if one of them is zero.
    const uint8_t magic[16] = LAUNCHER_DESCRIPTOR_MAGIC_BYTES;
    const size_t at = image.find(std::string(magic, magic + sizeof magic));
    // Without this check, npos plus the field's offset would wrap round to a small number and read
    // unrelated bytes near the start of the image.
    if (at == std::string::npos)
        throw std::runtime_error("no descriptor in the launcher");
    // The magic's position is taken as the start of the descriptor, so the field's offset in the
    // struct is added to it. The first match in the image counts.
    return static_cast<uint32_t>(little_endian::read(image, at + offsetof(launcher_descriptor, options), 4));
}

// Each row packs a folder and checks the choice twice: in the descriptor's option word and in the
// order of the listed entries. The first row shows that the program goes ahead of byte order,
// since "app.dll" would otherwise sort before "tool.exe".
TEST(PackProgram, TheApplicationIsFirstAndTheDescriptorSaysWhichKind)
{
    const struct {
        const char *name;
        FixtureTree files;
        std::vector<std::string> args;
        // Written as the payload stores it, with '\' between components, although the folder's
        // files are given with '/'.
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        std::vector<std::string> args{"--level", "1", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path exe = support::pack_build(make_folder(scratch, c.files), scratch / "out.exe", args);
        // The whole word is compared, so a launcher with any further option bit set fails too.
        EXPECT_EQ(descriptor_options(support::read_file(exe)), c.program ? LAUNCHER_OPTION_PROGRAM : 0u);
        const support::CommandResult listed = support::run_packer({"list", "--json", exe});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const json d = json::parse(listed.out);
        EXPECT_EQ(d["entries"][0]["name"], c.first);
        // The application is moved to the front, not added a second time, and the files beside it
        // are still packed.
        EXPECT_EQ(d["entries"].size(), c.files.size());
    }
}

TEST(PackProgram, WhatCannotBeTheProgramIsRefusedWithOneLine)
{
    const struct {
        const char *name;
        FixtureTree files;
        std::vector<std::string> args;
        // 2 where the options contradict each other, 1 where the named file or path is refused.
        int status;
        // "{DIR}" stands for the packed folder, whose path is known only once the row's scratch
        // folder exists.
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder scratch;
        const fs::path dir = make_folder(scratch, c.files);
        // No -q here, unlike in the test above, so the empty standard output checked below is due
        // to the refusal and not to a quiet run.
        std::vector<std::string> args{"build", dir, "-o", scratch / "out.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, c.status) << r.describe();
        std::string expected = c.expected;
        // Only the first "{DIR}" is replaced, and 5 is its length, so a row can name the folder
        // once.
        if (size_t at = expected.find("{DIR}"); at != std::string::npos)
            expected.replace(at, 5, dir.string());
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
        // A refusal must leave no launcher behind, not even a partial one.
        EXPECT_FALSE(support::file_exists(scratch / "out.exe"));
    }
}

} // namespace
