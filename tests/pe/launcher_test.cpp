// The real launcher as the packer makes it: valid by the project's reader
// and by objdump for a small and a corpus-sized payload, with and without
// an icon, and running under Wine with the right files and exit code; the
// same once signed afterwards, which `mervax-pack list` still reads; and
// the prebuilt image itself, whose descriptor was never filled, ending with
// the header error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "pe_support.h"
#include "tests/support/failure_lines.h"
#include "tests/support/locations.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace {

namespace fs = std::filesystem;
using pe_test::bytes;

// Checks launchers from three sides: the project's own PE reader, objdump's printout, and a real
// run whose listing, exit code and leftover folders are compared with what was packed. A packed
// case builds a probe app from a tree of contents, packs it, reads the image back, then runs it
// and compares the listing with that same tree. The signed case signs after packing, because the
// signature has to cover the finished bytes. The prebuilt cases bypass the packer. Tests that
// write files do so in a TestFolder of their own, so they share no state.
bytes bytes_of(const fs::path &path)
{
    return pe_test::read_bytes(path);
}

// A small icon: the .ico tests/pe builds to order.
void write_icon(const fs::path &path)
{
    // Two sizes give two images in the file, and the packed test later expects exactly two icon
    // resources from them.
    const bytes ico = pe_test::make_icon({16, 32});
    support::write_file(path, std::string(ico.begin(), ico.end()));
}

// What the project's reader must find in every launcher the packer writes.
void expect_launcher_layout(const bytes &image)
{
    // Declared before the assertion because the checks below need the result. A failed ASSERT here
    // returns from this helper, not from the test that called it.
    pe_layout layout;
    ASSERT_NO_THROW(layout = validate_image(image.data(), image.size(), true));
    // The stored checksum is compared with one computed afresh over the finished image, so bytes
    // changed after it was stored can show up here.
    EXPECT_EQ(layout.checksum, pe_checksum(image.data(), image.size(), layout.checksum_field()));
    EXPECT_EQ(layout.subsystem, subsystem_windows_gui);
    EXPECT_EQ(layout.file_alignment, 4096u);
    const finished_launcher f = read_finished_launcher(image.data(), image.size());
    EXPECT_EQ(f.block_section, payload_section_name);
    // The lookup takes both the address and the size of the block. The null check must be fatal,
    // since the lines after it dereference the pointer.
    const pe_section *payload = layout.section_at(f.block_rva, f.block_size);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->characteristics, scn_cnt_initialized_data | scn_mem_read) << "read-only data, nothing else";
    EXPECT_EQ(f.block_rva, payload->virtual_address) << "the block starts its page-aligned section";
}

// One row of the test table. The name also becomes the suffix of the test's name, so it has to be
// unique and made of characters gtest accepts there.
struct launcher_case {
    const char *name;
    bool large;
    bool icon;
};

// gtest finds this through the argument's namespace. Without it a failing case would be shown as
// raw bytes, including the value of the name pointer.
void PrintTo(const launcher_case &c, std::ostream *os)
{
    *os << c.name;
}

// Content of about the benchmark corpus's size (226 MB): files of bytes
// that do not compress and of text that does, in folders.
support::Tree large_tree()
{
    // The sizes add up to 20 * 6,000,000 + 20 * 5,300,000 = 226,000,000 bytes. The text files are
    // spread over four folders by i % 4, so text/1 holds pages 1, 5, 9, 13 and 17.
    support::Tree tree;
    for (uint64_t i = 0; i < 20; i++) {
        // Seeds run from 100 to 119 here and from 200 to 219 for the text, so no two files are
        // generated from the same seed.
        tree["bin/part" + std::to_string(i) + ".dat"] = support::random_bytes(6000000, 100 + i);
        tree["text/" + std::to_string(i % 4) + "/page" + std::to_string(i) + ".txt"] =
            support::text_bytes(5300000, 200 + i);
    }
    return tree;
}

class PackedLauncher : public ::testing::TestWithParam<launcher_case> {};

// Builds, inspects and runs one launcher per table row. The static checks come before the run, so
// a malformed image is reported as such even if it also fails to start.
TEST_P(PackedLauncher, IsAValidImageAndRunsWithTheRightFilesAndExitCode)
{
    const launcher_case c = GetParam();
    support::TestFolder folder;
    support::Tree tree = {{"data/a.txt", "alpha"}, {"b.bin", support::random_bytes(50000, 9)}};
    std::vector<std::string> options = {"--level", "3", "-q"};
    // Free space is checked before the large content is generated, so a small disk causes a skip
    // rather than a failed write halfway through. The skip returns from the test at once.
    if (c.large) {
        // The tree, the launcher, the extracted copy and Wine's reads of it.
        const auto space = fs::space(folder.path());
        if (space.available < 1500u * 1000 * 1000)
            GTEST_SKIP() << "needs 1500 MB free in " << folder.path() << ", has " << space.available / 1000000;
        tree = large_tree();
        options = {"--level", "1", "-q"};
    }
    // The icon must exist on disk before the packer is called, as the option passes only its path.
    if (c.icon) {
        write_icon(folder / "app.ico");
        options.insert(options.end(), {"--icon", (folder / "app.ico").string()});
    }
    const fs::path app = folder.probe_app(tree);
    const fs::path exe = support::pack_build(app, folder / "app.exe", options);

    const bytes image = bytes_of(exe);
    expect_launcher_layout(image);
    const pe_test::objdump_view view = pe_test::objdump(exe, folder.scratch());
    pe_test::expect_loader_rules(view, image);
    // Remembers that the section was met. Without this flag, a launcher lacking the section would
    // pass, because the check in the loop would not run.
    bool payload_seen = false;
    for (const auto &s : view.sections)
        if (s.name == ".payload") {
            payload_seen = true;
            EXPECT_EQ(s.flags, "CONTENTS, ALLOC, LOAD, READONLY, DATA");
        }
    EXPECT_TRUE(payload_seen);
    // Counts the single images, not the group resource that ties them together: two for the 16 and
    // 32 pixel icon, none without one.
    const auto icons = std::count_if(view.resources.begin(), view.resources.end(),
                                     [](const auto &leaf) { return leaf.type == rt_icon; });
    EXPECT_EQ(icons, c.icon ? 2 : 0);

    // The listing is expected to hold the packed tree plus probe.dll, which is part of the probe
    // app but not of the tree given to it.
    support::Tree expected = tree;
    expected["probe.dll"] = support::read_file(support::probe_dll());
    // The exit code needs more than 16 bits, so one cut short on the way out would differ: its low
    // byte alone is 0x67.
    support::RunOptions run_options{.args = {"--list-dir", "--exit", "0x1234567"}};
    run_options.timeout_ms = 300000; // a corpus-sized run under Wine on a loaded machine
    const support::RunResult run = folder.run(exe, run_options);
    EXPECT_EQ(run.exit_code, 0x1234567u) << run.describe();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(support::probe_listing(run.out), support::listing_of(expected)) << run.describe();
    // Checked after the run has ended, when the folder it extracted to must be gone.
    EXPECT_TRUE(support::target_folders(folder.temp()).empty()) << "the run left its folder";
}

INSTANTIATE_TEST_SUITE_P(Payloads, PackedLauncher,
                         ::testing::Values(launcher_case{"SmallWithoutIcon", false, false},
                                           launcher_case{"SmallWithIcon", false, true},
                                           launcher_case{"LargeWithoutIcon", true, false},
                                           launcher_case{"LargeWithIcon", true, true}),
                         [](const ::testing::TestParamInfo<launcher_case> &param) { return std::string(param.param.name); });

TEST(SignedLauncher, VerifiesRunsAndIsListedAsSigned)
{
    support::TestFolder folder;
    const fs::path scratch = folder.scratch();
    // The tools are looked up through sh because command is a shell builtin, not a program that
    // could be started directly.
    for (const char *tool : {"openssl", "osslsigncode"})
        if (support::run_command({"sh", "-c", std::string("command -v ") + tool}, {.cwd = scratch}).status != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/deps.sh installs the Debian packages)";

    const fs::path app = folder.probe_app({{"data/a.txt", "signed alpha"}});
    // The unsigned file is kept beside the signed one so that the listing can be checked in both
    // states.
    const fs::path unsigned_exe = support::pack_build(app, folder / "unsigned.exe", {"--level", "3", "-q"});
    const fs::path signed_exe = folder / "signed.exe";
    const std::string key = (folder / "key.pem").string(), cert = (folder / "cert.pem").string();
    // ASSERT returns only from this lambda, so later steps still run after a failed one. The
    // HasFatalFailure check below is what ends the test.
    auto step = [&](const std::vector<std::string> &argv) {
        support::CommandResult r = support::run_command(argv, {.cwd = scratch});
        ASSERT_EQ(r.status, 0) << r.describe();
    };
    step({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
          "-subj", "/CN=Launcher signing test"});
    step({"osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "Signed launcher", "-in", unsigned_exe.string(),
          "-out", signed_exe.string()});
    // The certificate is self-signed, so it serves as its own root when the signature is verified.
    step({"osslsigncode", "verify", "-CAfile", cert, "-in", signed_exe.string()});
    if (HasFatalFailure())
        return;

    const bytes image = bytes_of(signed_exe);
    pe_test::expect_loader_rules(pe_test::objdump(signed_exe, scratch), image);
    EXPECT_TRUE(read_finished_launcher(image.data(), image.size()).is_signed);

    support::CommandResult list = support::run_packer({"list", signed_exe.string()});
    ASSERT_EQ(list.status, 0) << list.describe();
    // The text "signed alpha" is 12 bytes long, the size expected in this row, and the path is
    // listed with a backslash although it was packed with a slash.
    EXPECT_NE(list.out.find("  probe.dll\n    4             12  data\\a.txt\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nsigned: yes (a certificate table of "), std::string::npos) << list.out;
    support::CommandResult plain = support::run_packer({"list", unsigned_exe.string()});
    EXPECT_NE(plain.out.find("\nsigned: no\n"), std::string::npos) << plain.out;

    const support::RunResult run = folder.run(signed_exe, {.args = {"--list-dir", "--exit", "41"}});
    EXPECT_EQ(run.exit_code, 41u) << run.describe();
    EXPECT_EQ(support::probe_listing(run.out).at("data\\a.txt"),
              support::listing_of({{"data/a.txt", "signed alpha"}}).at("data\\a.txt"));
}

// The failure must come before extraction: the error line goes to standard output, standard error
// stays empty, and no target folder is left behind.
TEST(PrebuiltLauncher, NeverCompletedItEndsWithTheHeaderError)
{
    support::TestFolder folder;
    const fs::path exe = folder / "prebuilt.exe";
    fs::copy_file(support::prebuilt_launcher(), exe);
    const support::RunResult run = folder.run(exe);
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(run.out, support::failure_line(FAILURE_PAYLOAD_HEADER, support::line_end));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}

// The launcher loads user32 only to show a failure in a message box, and
// only then: no GUI library is in its import table, so none loads with it.
TEST(PrebuiltLauncher, ImportsNoGuiLibrary)
{
    const support::CommandResult dump =
        support::run_command({MERVAX_OBJDUMP, "-p", support::prebuilt_launcher().string()});
    ASSERT_EQ(dump.status, 0) << dump.describe();
    std::vector<std::string> imported;
    const std::string key = "DLL Name: ";
    for (size_t at = dump.out.find(key); at != std::string::npos; at = dump.out.find(key, at + 1)) {
        // The length runs from the end of the key to the end of the line. On a last line without a
        // newline the count becomes huge, and substr stops at the end of the text.
        std::string name = dump.out.substr(at + key.size(), dump.out.find('\n', at) - at - key.size());
        // Names are lowered before comparing, since the case of a DLL name in the import table
        // carries no meaning. The cast keeps tolower from receiving a negative value.
        for (char &c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        imported.push_back(name);
    }
    // Finding kernel32 shows that the names were really parsed. Otherwise an empty list would
    // satisfy the absence checks below.
    EXPECT_NE(std::find(imported.begin(), imported.end(), "kernel32.dll"), imported.end()) << dump.out;
    for (const char *gui : {"user32.dll", "gdi32.dll", "comctl32.dll"})
        EXPECT_EQ(std::find(imported.begin(), imported.end(), gui), imported.end()) << gui;
}

} // namespace
