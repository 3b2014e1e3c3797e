// The dependency check over application folders made of test images (one
// table of cases) and over the MinGW-built fixtures, plus the system list.
#include <gtest/gtest.h>

#include <map>

#include "check_support.h"
#include "tools/pack/dependencies/dependency_check.h"
#include "tools/pack/host/pack_error.h"
#include "tools/pack/dependencies/system_libraries.h"
#include "tiny_pe.h"

namespace {

using folder = std::map<std::string, std::vector<unsigned char>>;

std::vector<unsigned char> dll(std::vector<std::string> imports, std::vector<std::string> delay_imports = {},
                               uint16_t machine = 0x8664)
{
    tiny_pe_spec spec;
    spec.machine = machine;
    spec.imports = std::move(imports);
    spec.delay_imports = std::move(delay_imports);
    spec.exports = {{tiny_export::code, "run_code", ""}};
    return make_tiny_pe(spec).bytes;
}

std::vector<unsigned char> junk() { return {'n', 'o', 't', ' ', 'a', ' ', 'D', 'L', 'L'}; }

dependency_report check(const folder &files, const std::string &library, std::vector<std::string> allowed = {},
                        std::vector<std::string> *reads = nullptr)
{
    dependency_check_input input;
    for (const auto &[name, bytes] : files)
        input.files.push_back(name);
    input.library = library;
    input.allowed_missing = std::move(allowed);
    input.read = [&files, reads](const std::string &relative) {
        if (reads)
            reads->push_back(relative);
        auto it = files.find(relative);
        if (it == files.end())
            throw pack_error("cannot read '" + relative + "'");
        return it->second;
    };
    return check_dependencies(input);
}

// "refuse importer name" / "warn importer name", in report order.
std::vector<std::string> summary(const dependency_report &report)
{
    std::vector<std::string> out;
    for (const dependency_finding &f : report.findings)
        out.push_back(std::string(f.severity == dependency_severity::refusal ? "refuse " : "warn ") + f.importer +
                      " " + f.library);
    return out;
}

struct folder_case {
    const char *name;
    folder files;
    std::vector<std::string> allowed;
    std::vector<std::string> expected;
    const char *message_part; // in the first finding's message, when given
};

TEST(DependencyCheck, FoldersOfTestImages)
{
    const std::vector<std::string> system = {"KERNEL32.dll", "user32.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
                                             "EXT-MS-WIN-NTUSER-WINDOW-L1-1-0.DLL", "winspool.drv"};
    const folder_case cases[] = {
        {"missing", {{"app.dll", dll({"zlib1.dll"})}}, {}, {"refuse app.dll zlib1.dll"},
         "'app.dll' imports 'zlib1.dll', which the folder does not carry"},
        {"carried at the root", {{"app.dll", dll({"zlib1.dll"})}, {"zlib1.dll", dll({})}}, {}, {}, nullptr},
        {"carried only in a subfolder", {{"app.dll", dll({"zlib1.dll"})}, {"libs/zlib1.dll", dll({})}}, {},
         {"refuse app.dll zlib1.dll"}, "the folder has 'libs/zlib1.dll', but the load does not look in that folder"},
        {"a plugin finds its own folder and the root",
         {{"app.dll", dll({})}, {"plugins/p.dll", dll({"helper.dll", "zlib1.dll"})},
          {"plugins/helper.dll", dll({})}, {"zlib1.dll", dll({})}},
         {}, {}, nullptr},
        {"system DLLs and api sets", {{"app.dll", dll(system, {"dwmapi.dll"})}}, {}, {}, nullptr},
        {"the Visual C++ runtime warns",
         {{"app.dll", dll({"VCRUNTIME140.dll", "msvcp140_1.dll", "vcruntime140_1.dll", "concrt140.dll"})}},
         {},
         {"warn app.dll VCRUNTIME140.dll", "warn app.dll msvcp140_1.dll", "warn app.dll vcruntime140_1.dll",
          "warn app.dll concrt140.dll"},
         "Visual C++ redistributable"},
        {"its debug builds are refused", {{"app.dll", dll({"VCRUNTIME140D.dll", "msvcp140_1d.dll"})}}, {},
         {"refuse app.dll VCRUNTIME140D.dll", "refuse app.dll msvcp140_1d.dll"}, nullptr},
        {"allowed, in any case and without the extension",
         {{"app.dll", dll({"zlib1.dll", "vcruntime140.dll"})}}, {"ZLIB1", "VCRUNTIME140.DLL"}, {}, nullptr},
        {"an allowance nothing needs", {{"app.dll", dll({"zlib1.dll"})}, {"zlib1.dll", dll({})}}, {"zlib1.dll"},
         {"warn  zlib1.dll"}, "--allow-missing 'zlib1.dll': no file imports"},
        {"delay-loaded", {{"app.dll", dll({}, {"late.dll", "KERNEL32.dll"})}}, {}, {"refuse app.dll late.dll"},
         "'app.dll' delay-loads 'late.dll'"},
        {"a cycle is read once", {{"app.dll", dll({"a.dll"})}, {"a.dll", dll({"b.dll"})}, {"b.dll", dll({"a.dll", "gone.dll"})}},
         {}, {"refuse b.dll gone.dll"}, nullptr},
        {"transitive: the importer is named", {{"app.dll", dll({"a.dll"})}, {"a.dll", dll({"libwinpthread-1.dll"})}},
         {}, {"refuse a.dll libwinpthread-1.dll"}, "'a.dll' imports 'libwinpthread-1.dll'"},
        {"case differences", {{"app.dll", dll({"ZLIB1.DLL", "\xC3\x84pfel.dll"})}, {"zlib1.dll", dll({})},
          {"\xC3\xA4PFEL.DLL", dll({})}},
         {}, {}, nullptr},
        // Windows upcases one unit at a time: no letter becomes two.
        {"no full case folding", {{"app.dll", dll({"stra\xC3\x9F" "e.dll"})}, {"STRASSE.DLL", dll({})}}, {},
         {"refuse app.dll stra\xC3\x9F" "e.dll"}, nullptr},
        {"a name without an extension gets .dll", {{"app.dll", dll({"zlib1"})}, {"zlib1.dll", dll({})}}, {}, {},
         nullptr},
        {"another machine's DLL", {{"app.dll", dll({"x.dll"})}, {"x.dll", dll({}, {}, 0x14C)}}, {},
         {"refuse app.dll x.dll"}, "'x.dll' is a 32-bit x86 DLL and the importer is 64-bit x86"},
        {"a carried file that is no DLL", {{"app.dll", dll({"x.dll"})}, {"x.dll", junk()}, {"data/y.dll", junk()}},
         {}, {"refuse app.dll x.dll", "warn data/y.dll "}, "is not a Windows DLL"},
        {"a DLL that nothing imports is checked too",
         {{"app.dll", dll({})}, {"tools/t.dll", dll({"gone.dll"})}}, {}, {"refuse tools/t.dll gone.dll"}, nullptr},
        {"the library itself unreadable", {{"app.dll", junk()}}, {}, {"refuse app.dll "},
         "application library 'app.dll' is not a Windows DLL"},
    };
    for (const folder_case &c : cases) {
        const dependency_report report = check(c.files, "app.dll", c.allowed);
        EXPECT_EQ(summary(report), c.expected) << c.name;
        bool refusal = false;
        for (const std::string &e : c.expected)
            refusal = refusal || e.rfind("refuse", 0) == 0;
        EXPECT_EQ(report.refused(), refusal) << c.name;
        if (c.message_part) {
            ASSERT_FALSE(report.findings.empty()) << c.name;
            EXPECT_NE(report.findings.front().message.find(c.message_part), std::string::npos)
                << c.name << ": " << report.findings.front().message;
        }
        for (const dependency_finding &f : report.findings)
            EXPECT_EQ(f.message.find('\n'), std::string::npos) << c.name;
    }
}

TEST(DependencyCheck, EachFileIsReadOnceAndOnlyDLLsAreRead)
{
    folder files = {{"app.dll", dll({"a.dll", "b.dll"})},
                    {"a.dll", dll({"b.dll"})},
                    {"b.dll", dll({"a.dll", "app.dll"})},
                    {"data/big.bin", junk()},
                    {"readme.txt", junk()}};
    std::vector<std::string> reads;
    dependency_report report = check(files, "app.dll", {}, &reads);
    EXPECT_FALSE(report.refused());
    EXPECT_EQ(reads, (std::vector<std::string>{"app.dll", "a.dll", "b.dll"}));
    EXPECT_EQ(report.files_read, 3u);
}

TEST(DependencyCheck, MinGWLibraryAndItsDependency)
{
    const std::vector<unsigned char> app = fixture_dll("pc_app.dll"), dep = fixture_dll("PcDep.DLL");
    // pc_app.dll names "PcDep.DLL"; the folder's own spelling does not matter.
    EXPECT_EQ(summary(check({{"pc_app.dll", app}, {"pcdep.dll", dep}}, "pc_app.dll")), std::vector<std::string>{});
    EXPECT_EQ(summary(check({{"pc_app.dll", app}}, "pc_app.dll")),
              (std::vector<std::string>{"refuse pc_app.dll PcDep.DLL"}));
    EXPECT_EQ(summary(check({{"pc_app.dll", app}, {"plugins/PcDep.DLL", dep}}, "pc_app.dll")),
              (std::vector<std::string>{"refuse pc_app.dll PcDep.DLL"}));
    EXPECT_EQ(summary(check({{"pc_app.dll", app}}, "pc_app.dll", {"pcdep.dll"})), std::vector<std::string>{});
}

TEST(DependencyCheck, ReadFailuresReachTheCaller)
{
    dependency_check_input input;
    input.files = {"app.dll"};
    input.library = "app.dll";
    input.read = [](const std::string &relative) -> std::vector<unsigned char> {
        throw pack_error("cannot read '" + relative + "': Permission denied");
    };
    EXPECT_THROW(check_dependencies(input), pack_error);
}

TEST(SystemLibraries, Origins)
{
    const struct {
        const char *name;
        library_origin origin;
    } cases[] = {
        {"kernel32.dll", library_origin::system},
        {"KERNEL32.DLL", library_origin::system},
        {"Ws2_32.dll", library_origin::system},
        {"ucrtbase.dll", library_origin::system},
        {"winspool.drv", library_origin::system},
        {"api-ms-win-core-synch-l1-2-0.dll", library_origin::api_set},
        {"API-MS-WIN-CRT-STDIO-L1-1-0.DLL", library_origin::api_set},
        {"ext-ms-win-gdi-dc-l1-2-0.dll", library_origin::api_set},
        {"vcruntime140.dll", library_origin::vc_redist},
        {"vcruntime140_1.dll", library_origin::vc_redist},
        {"msvcp140.dll", library_origin::vc_redist},
        {"msvcp140_atomic_wait.dll", library_origin::vc_redist},
        {"concrt140.dll", library_origin::vc_redist},
        {"vccorlib140.dll", library_origin::vc_redist},
        {"vcruntime140d.dll", library_origin::unknown},
        {"msvcp140d_atomic_wait.dll", library_origin::unknown},
        {"msvcp120.dll", library_origin::unknown},
        {"ucrtbased.dll", library_origin::unknown},
        {"zlib1.dll", library_origin::unknown},
        {"libstdc++-6.dll", library_origin::unknown},
        {"kernel32", library_origin::unknown}, // the check adds ".dll" before asking
        {"api-ms", library_origin::unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(origin_of_library(c.name), c.origin) << c.name;
}

} // namespace
