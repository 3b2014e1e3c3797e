// Completed copies of pe_probe.exe run under Wine: what the loader and the
// system's own readers (VerQueryValueW, the resource functions,
// MapFileAndCheckSumW) find in them. A small and a large payload, with and
// without an icon; the prebuilt probe itself; and a copy signed afterwards.
#include <gtest/gtest.h>

#include <cstdio>

#include "pe_support.h"
#include "tests/support/blocks.h"
#include "tests/support/files.h"
#include "tests/support/locations.h"
#include "tests/support/processes.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"
#include "tests/support/wine.h"
#include "tools/pack/host/text_utf.h"

namespace {

namespace fs = std::filesystem;
using pe_test::bytes;

// Must format exactly as the probe's own hex does, since the values are compared as strings,
// leading zeros included.
std::string hex(uint64_t value, int digits)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
    return buffer;
}

// The probe's report as key -> value, in the order of the lines.
std::map<std::string, std::string> report_of(const support::RunResult &run)
{
    // The map sorts by key, and a key written twice keeps its last value.
    std::map<std::string, std::string> report;
    for (const std::string &line : support::lines_of(run.out)) {
        size_t equals = line.find('=');
        // Only the first '=' splits the line, so a value may hold more of them. Lines without one
        // are passed over, and a value that cannot be read becomes an empty string.
        if (equals != std::string::npos)
            report[line.substr(0, equals)] = support::probe_value(line, line.substr(0, equals)).value_or("");
    }
    return report;
}

// The checks here are EXPECTs, so a failed run is recorded and its output still returned for the
// caller to look into.
support::RunResult run_probe(const support::TestFolder &folder, const fs::path &exe)
{
    support::RunOptions options;
    options.timeout_ms = 240000; // a 250 MB image hashed under Wine on a loaded machine
    support::RunResult run = folder.run(exe, options);
    EXPECT_EQ(run.exit_code, 0u) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    return run;
}

// What every completed probe reports, whatever its payload.
void expect_completed_report(const std::map<std::string, std::string> &r, const launcher_settings &s, const bytes &block,
                             const bytes &image)
{
    // at() throws for a missing key, so callers first assert that "end" is there; a cut report
    // then fails with a clear message instead of an exception.
    EXPECT_EQ(r.at("end"), "1");
    EXPECT_EQ(r.at("layout_version"), "2");
    EXPECT_EQ(r.at("block_size"), std::to_string(block.size()));
    EXPECT_EQ(r.at("block_fnv"), hex(support::fnv1a(std::string_view(reinterpret_cast<const char *>(block.data()), block.size())), 16));
    EXPECT_EQ(r.at("block_memory"), "image") << "the block is read in the mapped image";
    EXPECT_EQ(r.at("block_protect"), "02") << "PAGE_READONLY";
    EXPECT_EQ(r.at("target_spec"), utf16_to_wtf8(s.target_spec));
    EXPECT_EQ(r.at("product"), utf16_to_wtf8(s.product));
    EXPECT_EQ(r.at("version"), utf16_to_wtf8(s.version));

    const version_fields &v = s.version_resource;
    // These numbers and the translation are literals, not taken from the settings passed in.
    // Settings with other version numbers would fail here until the literals are changed with
    // them.
    EXPECT_EQ(r.at("file_numbers"), "2.3.4.5");
    EXPECT_EQ(r.at("product_numbers"), "2.3.4.5");
    EXPECT_EQ(r.at("file_type"), "1");
    EXPECT_EQ(r.at("translation"), "040904b0");
    // The table holds pointers into the settings, which outlive it, so no string is copied.
    const std::pair<const char *, const std::u16string *> strings[] = {
        {"ProductName", &v.product_name},         {"ProductVersion", &v.product_version},
        {"FileVersion", &v.file_version},         {"FileDescription", &v.file_description},
        {"CompanyName", &v.company_name},         {"LegalCopyright", &v.legal_copyright},
        {"OriginalFilename", &v.original_filename}, {"InternalName", &v.internal_name},
    };
    // A string left empty in the settings is expected to be missing from the resource, which the
    // probe reports as "(absent)", not as an empty value.
    for (const auto &[key, value] : strings)
        EXPECT_EQ(r.at(std::string("string.") + key), value->empty() ? "(absent)" : utf16_to_wtf8(*value)) << key;

    // The probe reports only the manifest's size and hash, so both are worked out here from the
    // expected bytes.
    const bytes manifest = pe_test::launcher_manifest();
    EXPECT_EQ(r.at("manifest_size"), std::to_string(manifest.size()));
    EXPECT_EQ(r.at("manifest_fnv"),
              hex(support::fnv1a(std::string_view(reinterpret_cast<const char *>(manifest.data()), manifest.size())), 16));

    // The position of the checksum field is passed along because a PE checksum leaves out its own
    // stored value. The one sum is then held against both the header's value and the one Windows
    // computes.
    const uint32_t sum = pe_checksum(image.data(), image.size(), validate_image(image.data(), image.size(), true).checksum_field());
    EXPECT_EQ(r.at("checksum_status"), "0");
    EXPECT_EQ(r.at("computed_sum"), hex(sum, 8)) << "MapFileAndCheckSumW computes what the writer did";
    EXPECT_EQ(r.at("header_sum"), hex(sum, 8));
}

// The name becomes the last part of the test's name, so it must be unique in the list and made of
// letters, digits or underscores.
struct probe_case {
    const char *name;
    size_t block_bytes; // 0: a small well-formed payload block
    bool icon;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it, a failure would
// show the struct's raw bytes.
void PrintTo(const probe_case &c, std::ostream *os)
{
    *os << c.name;
}

class CompletedProbe : public ::testing::TestWithParam<probe_case> {};

// Each case is checked twice: from outside, by objdump on the written file, and from inside, by
// the report of the running probe.
TEST_P(CompletedProbe, RunsUnderWineAndReportsWhatTheWriterPutIn)
{
    const probe_case c = GetParam();
    support::TestFolder folder;
    bytes block;
    if (c.block_bytes == 0) {
        std::string small = support::payload::block_of({{"app.dll", "MZ not really"}, {"data\\a.txt", "hello"}});
        block.assign(small.begin(), small.end());
    } else {
        // Room for the block, the image and the copy Wine's loader may read.
        const auto space = fs::space(folder.path());
        // For the 250,000,000-byte block this asks for 750 MB. Too little space skips the case
        // instead of failing it.
        if (space.available < 3 * c.block_bytes)
            GTEST_SKIP() << "needs " << 3 * c.block_bytes / 1000000 << " MB free in " << folder.path() << ", has "
                         << space.available / 1000000;
        std::string random = support::random_bytes(c.block_bytes, 11);
        block.assign(random.begin(), random.end());
    }
    launcher_settings settings = pe_test::sample_settings();
    // The order of the sizes matters below: 32 comes second, so the probe is expected to choose
    // icon id 2.
    if (c.icon)
        settings.icon = pe_test::make_icon({16, 32});
    const fs::path exe = folder / "probe.exe";
    {
        // The image lives only in this inner scope, so a large one is released before the probe
        // runs. The file is read back afterwards for the checksum comparison.
        const bytes image = complete_launcher(pe_test::prebuilt_probe(), settings, block);
        pe_test::write_bytes(exe, image);
        const pe_test::objdump_view view = pe_test::objdump(exe, folder.scratch());
        EXPECT_EQ(view.err, "");
        // objdump reads the stored field by itself, so this checks the header without relying on
        // the probe or on Wine.
        EXPECT_EQ(view.field("CheckSum"), pe_checksum(image.data(), image.size(), validate_image(image.data(), image.size(), false).checksum_field()));
        // The payload is expected third from the end, with two sections after it. With fewer than
        // three sections the index wraps around and at() throws.
        EXPECT_EQ(view.sections.at(view.sections.size() - 3).name, ".payload");
    }
    const support::RunResult run = run_probe(folder, exe);
    const auto report = report_of(run);
    // Stops here when the report is cut short, and shows the whole run, before any lookup by key
    // can throw.
    ASSERT_TRUE(report.count("end")) << run.describe();
    expect_completed_report(report, settings, block, pe_test::read_bytes(exe));
    // The size works out as 40 + 4096 + 128 = 4264, so the expected value is "2 4264 32x32".
    if (c.icon) {
        // The 32x32 image is the second of the file; its RT_ICON data is the
        // 40-byte header, 32x32 pixels of 4 bytes and a 32-row mask.
        EXPECT_EQ(report.at("icon"), "2 " + std::to_string(40 + 32 * 32 * 4 + 32 * 4) + " 32x32");
        EXPECT_EQ(report.at("icon_count"), "2");
    } else {
        EXPECT_EQ(report.at("icon"), "none");
    }
}

// 250 MB: above the benchmark corpus's 226 MB, of bytes that do not compress.
INSTANTIATE_TEST_SUITE_P(Payloads, CompletedProbe,
                         ::testing::Values(probe_case{"SmallWithoutIcon", 0, false}, probe_case{"SmallWithIcon", 0, true},
                                           probe_case{"LargeWithoutIcon", 250u * 1000 * 1000, false},
                                           probe_case{"LargeWithIcon", 250u * 1000 * 1000, true}),
                         [](const ::testing::TestParamInfo<probe_case> &param) { return std::string(param.param.name); });

// expect_completed_report does not fit here: without a payload the probe leaves out the block and
// text lines. The version and resource steps still run and show what was linked in.
TEST(PrebuiltProbe, RunsAsLinkedWithItsOwnResourcesAndTheLinkersChecksum)
{
    support::TestFolder folder;
    const fs::path exe = folder / "prebuilt.exe";
    pe_test::write_bytes(exe, pe_test::prebuilt_probe());
    const auto report = report_of(run_probe(folder, exe));
    ASSERT_TRUE(report.count("end"));
    // A zero block_rva in the descriptor gives this value.
    EXPECT_EQ(report.at("block"), "none");
    EXPECT_EQ(report.at("string.ProductName"), "prebuilt probe");
    EXPECT_EQ(report.at("file_numbers"), "9.9.9.9");
    EXPECT_EQ(report.at("icon"), "none");
    // The two sums are compared with each other, as there is no writer's value to hold them
    // against.
    EXPECT_EQ(report.at("computed_sum"), report.at("header_sum"));
}

TEST(SignedProbe, VerifiesRunsAndIsStillReadAfterSigning)
{
    support::TestFolder folder;
    const fs::path scratch = folder.scratch();
    // Both tools are looked up before any file is made; a non-zero status from "command -v" means
    // the shell did not find the tool, and the test is skipped.
    for (const char *tool : {"openssl", "osslsigncode"})
        if (support::run_command({"sh", "-c", std::string("command -v ") + tool}).status != 0)
            GTEST_SKIP() << tool << " is not installed (Debian packages openssl and osslsigncode)";

    const launcher_settings settings = pe_test::sample_settings();
    std::string small = support::payload::block_of({{"app.dll", "MZ signed"}});
    const bytes block(small.begin(), small.end());
    const fs::path unsigned_exe = folder / "unsigned.exe", signed_exe = folder / "signed.exe";
    pe_test::write_bytes(unsigned_exe, complete_launcher(pe_test::prebuilt_probe(), settings, block));

    const std::string key = (folder / "key.pem").string(), cert = (folder / "cert.pem").string();
    // An ASSERT inside a lambda leaves only the lambda, not the test. Later steps therefore still
    // run after a failed one, and the check after the last step is what ends the test.
    auto step = [&](const std::vector<std::string> &argv) {
        support::CommandResult r = support::run_command(argv);
        ASSERT_EQ(r.status, 0) << r.describe();
    };
    // -nodes leaves the key without a passphrase, so signing does not stop to ask for one.
    step({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
          "-subj", "/CN=Image writer test"});
    step({"osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "probe", "-in", unsigned_exe.string(), "-out",
          signed_exe.string()});
    // The certificate is self-signed, so it serves as its own CA file here.
    step({"osslsigncode", "verify", "-CAfile", cert, "-in", signed_exe.string()});
    if (HasFatalFailure())
        return;

    const bytes image = pe_test::read_bytes(signed_exe);
    // Signing changes the file after the writer is done, so the payload and product are looked up
    // again in the signed bytes rather than assumed to be where they were.
    const finished_launcher f = read_finished_launcher(image.data(), image.size());
    EXPECT_TRUE(f.is_signed);
    EXPECT_EQ(f.block_size, block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image.begin() + long(f.block_offset)));
    EXPECT_EQ(f.product, settings.product);
    const bytes plain = pe_test::read_bytes(unsigned_exe);
    // The unsigned copy is the counter-check: it shows that is_signed depends on the signature and
    // is not simply true for every completed file.
    EXPECT_FALSE(read_finished_launcher(plain.data(), plain.size()).is_signed);

    const auto report = report_of(run_probe(folder, signed_exe));
    ASSERT_TRUE(report.count("end"));
    // The hash is taken over the same bytes that went into the block, so a match shows that the
    // running signed copy still reaches its payload unchanged.
    EXPECT_EQ(report.at("block_fnv"), hex(support::fnv1a(small), 16));
    EXPECT_EQ(report.at("string.ProductName"), utf16_to_wtf8(settings.product));
    EXPECT_EQ(report.at("computed_sum"), report.at("header_sum")) << "the signing tool keeps the checksum right";
}

} // namespace
