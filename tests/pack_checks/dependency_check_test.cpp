// The dependency check over application folders made of test images (one
// table of cases) and over the MinGW-built fixtures, plus the system list.
#include <gtest/gtest.h>

#include <map>

#include "check_support.h"
#include "tools/pack/dependencies/dependency_check.h"
#include "tools/pack/folder/name_case.h"
#include "tools/pack/host/pack_error.h"
#include "tools/pack/dependencies/system_libraries.h"
#include "tiny_pe.h"

namespace {

using folder = std::map<std::string, std::vector<unsigned char>>;

// Builds the bytes of a test image from the three things the cases vary: its imports, its
// delay-loaded imports and its machine. The default 0x8664 is 64-bit x86 and the cases pass 0x14C
// for 32-bit x86, so dll({}, {}, 0x14C) is a 32-bit image that imports nothing.
std::vector<unsigned char> dll(std::vector<std::string> imports, std::vector<std::string> delay_imports = {},
                               uint16_t machine = 0x8664)
{
    tiny_pe_spec spec;
    spec.machine = machine;
    spec.imports = std::move(imports);
    spec.delay_imports = std::move(delay_imports);
    // The one export is the same in each image made here, so two images with equal arguments
    // differ in nothing that a case could trip over.
    spec.exports = {{tiny_export::code, "run_code", ""}};
    return make_tiny_pe(spec).bytes;
}

std::vector<unsigned char> junk() { return {'n', 'o', 't', ' ', 'a', ' ', 'D', 'L', 'L'}; }

// Runs the check over a folder held in memory. No --dll-path folder and no callback for outside
// folders is set, so a DLL can be found only among the given files. When reads is given, it
// receives the names in the order the check asked for them.
dependency_report check(const folder &files, const std::string &library, std::vector<std::string> allowed = {},
                        std::vector<std::string> *reads = nullptr)
{
    // The check gets names only; it reaches the bytes through the read callback, which is what
    // lets a test observe which files it opens.
    dependency_check_input input;
    for (const auto &[name, bytes] : files)
        input.files.push_back(name);
    input.library = library;
    input.allowed_missing = std::move(allowed);
    // The callback holds a reference to files and a copy of the reads pointer. Both outlive it,
    // since input is a local of this function and the check finishes before the return.
    input.read = [&files, reads](const std::string &relative) {
        // Recorded before the lookup, so a request that then fails is still in the list.
        if (reads)
            reads->push_back(relative);
        // The lookup is exact, unlike the import matching under test: the check has to ask for a
        // file by the spelling it was listed with, or the read throws.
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
    // A finding may lack one of its names, and the blank stays visible in the text: an unneeded
    // allowance has no importer and gives "warn  zlib1.dll" with two spaces, while an unreadable
    // image has no library and gives "refuse app.dll " with one at the end.
    std::vector<std::string> out;
    for (const dependency_finding &f : report.findings)
        out.push_back(std::string(f.severity == dependency_severity::refusal ? "refuse " : "warn ") + f.importer +
                      " " + f.library);
    return out;
}

// One application folder and the findings it must give. The application library is app.dll in each
// case, and allowed holds the --allow-missing names as a user might type them.
struct folder_case {
    const char *name;
    folder files;
    std::vector<std::string> allowed;
    std::vector<std::string> expected;
    const char *message_part; // in the first finding's message, when given
};

TEST(DependencyCheck, FoldersOfTestImages)
{
    // None of these names has a file in the folder that imports them, so the case passes only if
    // the check knows them itself. They mix letter cases, both api set prefixes and an extension
    // other than .dll.
    const std::vector<std::string> system = {"KERNEL32.dll", "user32.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
                                             "EXT-MS-WIN-NTUSER-WINDOW-L1-1-0.DLL", "winspool.drv"};
    // Expected findings are compared as whole lists, so an extra, absent or reordered one fails
    // the case. In the cycle, app.dll leads to a.dll, that to b.dll, and b.dll back to a.dll; the
    // walk must end there and report gone.dll once, with b.dll as its importer.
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
        // Derived from the expected lines, so the table needs no extra column: one line starting
        // with "refuse" is enough. The four Visual C++ runtime warnings alone must leave refused()
        // false, while the refusal of x.dll beside a warning for data/y.dll must make it true.
        bool refusal = false;
        for (const std::string &e : c.expected)
            refusal = refusal || e.rfind("refuse", 0) == 0;
        EXPECT_EQ(report.refused(), refusal) << c.name;
        if (c.message_part) {
            // An ASSERT, because front() on an empty list is undefined. It leaves the whole test,
            // so the cases after a failing one are not run.
            ASSERT_FALSE(report.findings.empty()) << c.name;
            EXPECT_NE(report.findings.front().message.find(c.message_part), std::string::npos)
                << c.name << ": " << report.findings.front().message;
        }
        // A message has to stay on one line, whichever finding it belongs to, so this looks at all
        // of them and not just the first.
        for (const dependency_finding &f : report.findings)
            EXPECT_EQ(f.message.find('\n'), std::string::npos) << c.name;
    }
}

// Folders outside the application: folder name to its files.
using machine_folders = std::map<std::string, folder>;

// One run with outside folders to take DLLs from. Findings and collected DLLs are separate
// results: a DLL that was collected must no longer appear as missing, but its own imports can.
struct collection_case {
    const char *name;
    folder files;
    // Relative to the application folder and possibly in a subfolder. Collected DLLs go beside it:
    // for bin/app.dll the copy becomes bin/libwinpthread-1.dll.
    std::string library;
    // Searched in this order, and the first copy that fits the machine wins, so the order of the
    // entries is part of the case.
    std::vector<std::string> dll_path;
    std::vector<std::string> allowed;
    // "relative <- source" per collected DLL, then "  passed over PATH: REASON"
    // per copy of an earlier folder that did not fit
    std::vector<std::string> collected;
    std::vector<std::string> expected; // summary() of the findings
    // In the first refusal's message, in this order, when given.
    std::vector<std::string> message_parts;
};

// Runs the check against an imagined machine whose folders are maps, through the same callbacks
// that would otherwise reach a disk. Each case picks which of the folders are on --dll-path; the
// rest can only be named in a refusal's advice.
TEST(DependencyCheck, CollectionFromDllPathFolders)
{
    // A 64-bit and a 32-bit runtime folder, as MinGW lays them out, a
    // folder of another program's copies, and MinGW's own CRT folder,
    // which only the refusals name (not on --dll-path).
    const machine_folders machine = {
        {"/gcc32", {{"libstdc++-6.dll", dll({"libgcc_s_dw2-1.dll"}, {}, 0x14C)}}},
        {"/gcc64", {{"libstdc++-6.dll", dll({"libgcc_s_seh-1.dll", "libwinpthread-1.dll", "KERNEL32.dll"})},
                    {"LIBGCC_S_SEH-1.DLL", dll({"libwinpthread-1.dll"})}}},
        {"/crt32", {{"libwinpthread-1.dll", dll({}, {}, 0x14C)}}},
        {"/crt64", {{"libwinpthread-1.dll", dll({})}}},
        {"/junk", {{"zlib1.dll", junk()}, {"tool.dll", [] {
             // A well-formed image that is not marked as a DLL, under a .dll name. It differs from
             // the junk beside it, which is no image at all, yet both must be refused as unfit
             // copies.
             tiny_pe_spec spec;
             spec.dll = false;
             return make_tiny_pe(spec).bytes;
         }()}}},
        {"/vc", {{"vcruntime140.dll", dll({})}}},
    };
    std::vector<std::string> many;
    // Ten plugins that lack the same DLL, to pass the limit of eight names in a line: p0 to p7 are
    // spelled out and p8 and p9 become "2 more". app.dll imports nothing, so it is not among them.
    folder plugins = {{"app.dll", dll({})}};
    // Single digits keep the map's text order equal to the number order; with a p10.dll, that name
    // would sort between p1.dll and p2.dll and change the expected line.
    for (int i = 0; i < 10; i++) {
        plugins["p" + std::to_string(i) + ".dll"] = dll({"gone.dll"});
        many.push_back("p" + std::to_string(i) + ".dll");
    }
    // In the first case libstdc++-6.dll is found in /gcc32 first, but that copy is 32-bit and is
    // passed over; /crt32 has none, and /gcc64 supplies it. Its import libgcc_s_seh-1.dll then
    // comes from /gcc64 under the file's own upper-case name, and libwinpthread-1.dll from /crt64
    // after the 32-bit copy in /crt32. KERNEL32.dll is left to the system.
    const collection_case cases[] = {
        {"the first fitting copy, transitively, 32-bit copies passed over",
         {{"app.dll", dll({"libstdc++-6.dll", "libgcc_s_seh-1.dll"})}}, "app.dll",
         {"/gcc32", "/crt32", "/gcc64", "/crt64"}, {},
         {"libstdc++-6.dll <- /gcc64/libstdc++-6.dll", "  passed over /gcc32/libstdc++-6.dll: a 32-bit x86 DLL",
          "LIBGCC_S_SEH-1.DLL <- /gcc64/LIBGCC_S_SEH-1.DLL",
          "libwinpthread-1.dll <- /crt64/libwinpthread-1.dll",
          "  passed over /crt32/libwinpthread-1.dll: a 32-bit x86 DLL"},
         {}, {}},
        {"beside a library in a subfolder", {{"bin/app.dll", dll({"libwinpthread-1.dll"})}}, "bin/app.dll",
         {"/crt64"}, {}, {"bin/libwinpthread-1.dll <- /crt64/libwinpthread-1.dll"}, {}, {}},
        {"a carried copy, system DLLs and allowed ones are never collected",
         {{"app.dll", dll({"libwinpthread-1.dll", "KERNEL32.dll", "LIBSTDC++-6"})}, {"libwinpthread-1.dll", dll({})}},
         "app.dll", {"/gcc64", "/crt64"}, {"libstdc++-6.dll"}, {}, {}, {}},
        {"the Visual C++ runtime is collected when a folder has it",
         {{"app.dll", dll({"VCRUNTIME140.dll"})}}, "app.dll", {"/vc"}, {},
         {"vcruntime140.dll <- /vc/vcruntime140.dll"}, {}, {}},
        // What the fitting copy needs in turn is named in the same run.
        {"no fitting copy: the line names every copy and the folder to give",
         {{"app.dll", dll({"libstdc++-6.dll"})}}, "app.dll", {"/gcc32"}, {},
         {},
         {"refuse app.dll libstdc++-6.dll", "refuse libstdc++-6.dll libgcc_s_seh-1.dll",
          "refuse libstdc++-6.dll libwinpthread-1.dll"},
         {"'app.dll' imports 'libstdc++-6.dll', which the folder does not carry",
          "on this machine a 32-bit x86 DLL of that name, which it cannot load, is in '/gcc32'; a 64-bit x86 copy "
          "is in '/gcc64'",
          ": give --dll-path '/gcc64', add it beside"}},
        {"files of that name that are no DLL of the machine",
         {{"app.dll", dll({"zlib1.dll", "tool.dll"})}}, "app.dll", {"/junk"}, {},
         {}, {"refuse app.dll zlib1.dll", "refuse app.dll tool.dll"},
         {"on this machine not a Windows DLL (", ") of that name, which it cannot load, is in '/junk'):",
          " add it beside the application library"}},
        {"one line for a DLL that several import, with the collected importers",
         {{"app.dll", dll({"libstdc++-6.dll"})}, {"z.dll", dll({}, {"libwinpthread-1.dll"})}}, "app.dll",
         {"/gcc64"}, {},
         {"libstdc++-6.dll <- /gcc64/libstdc++-6.dll", "LIBGCC_S_SEH-1.DLL <- /gcc64/LIBGCC_S_SEH-1.DLL"},
         {"refuse z.dll libwinpthread-1.dll"},
         {"'z.dll' (delay-loaded), 'libstdc++-6.dll' and 'LIBGCC_S_SEH-1.DLL' import 'libwinpthread-1.dll'",
          "a 32-bit x86 DLL of that name, which it cannot load, is in '/crt32'; a 64-bit x86 copy is in '/crt64'",
          "give --dll-path '/crt64'"}},
        {"past eight importers the line counts the rest", plugins, "app.dll", {}, {}, {},
         {"refuse p0.dll gone.dll"},
         {"'p0.dll', 'p1.dll', 'p2.dll', 'p3.dll', 'p4.dll', 'p5.dll', 'p6.dll', 'p7.dll' and 2 more import "
          "'gone.dll'"}},
    };
    for (const collection_case &c : cases) {
        dependency_check_input input;
        for (const auto &[name, bytes] : c.files)
            input.files.push_back(name);
        input.library = c.library;
        input.allowed_missing = c.allowed;
        input.dll_path = c.dll_path;
        // Asking for a file that is not in the application folder throws from at(), so a collected
        // DLL must be read through read_outside and not through this callback.
        input.read = [&](const std::string &relative) { return c.files.at(relative); };
        // The refusals' other folders: every folder of this machine.
        input.other_folders = [&] {
            // The map yields the folders sorted by name, so /crt32 precedes /crt64 and /gcc32
            // precedes /gcc64 on each run, and the messages that list them can be compared as
            // fixed text.
            std::vector<std::string> all;
            for (const auto &[folder_name, files] : machine)
                all.push_back(folder_name);
            return all;
        };
        // Matches names without regard to case, but returns the file's own spelling:
        // libgcc_s_seh-1.dll in /gcc64 gives LIBGCC_S_SEH-1.DLL. The caller needs that spelling
        // because read_outside looks it up exactly.
        input.find_in_folder = [&](const std::string &folder_name, const std::string &name) -> std::optional<std::string> {
            for (const auto &[file, bytes] : machine.at(folder_name))
                if (same_windows_name(file, name))
                    return file;
            return std::nullopt;
        };
        input.read_outside = [&](const std::string &path) {
            // Splits at the last slash, so /gcc64/libstdc++-6.dll becomes the key /gcc64, with its
            // leading slash, and the file name. An unknown folder or file throws from at().
            const size_t slash = path.rfind('/');
            return machine.at(path.substr(0, slash)).at(path.substr(slash + 1));
        };
        const dependency_report report = check_dependencies(input);
        std::vector<std::string> collected;
        for (const collected_dll &d : report.collected) {
            collected.push_back(d.relative + " <- " + d.source);
            // Holds only when source is the folder, a slash and the rest, which ties the reported
            // folder to the copy really taken.
            EXPECT_EQ(d.source, d.folder + "/" + d.source.substr(d.folder.size() + 1)) << c.name;
            for (const passed_over_copy &p : d.passed_over)
                collected.push_back("  passed over " + p.path + ": " + p.reason);
        }
        EXPECT_EQ(collected, c.collected) << c.name;
        EXPECT_EQ(summary(report), c.expected) << c.name;
        if (!c.message_parts.empty()) {
            ASSERT_TRUE(report.refused()) << c.name;
            const std::string &message = report.findings.front().message;
            // The search for a part starts where the previous one ended, so the parts must appear
            // in the order of the table and cannot overlap.
            size_t at = 0;
            for (const std::string &part : c.message_parts) {
                const size_t found = message.find(part, at);
                EXPECT_NE(found, std::string::npos) << c.name << ": '" << part << "' in order in\n" << message;
                // A part that was not found leaves the position alone. Adding to npos would wrap
                // round to a small number; this way the remaining parts are still checked from the
                // last match.
                if (found != std::string::npos)
                    at = found + part.size();
            }
        }
    }
}

// Counts the reads through the list that check() fills. A repeated read would show up as a
// repeated name, even if the findings were right.
TEST(DependencyCheck, EachFileIsReadOnceAndOnlyDLLsAreRead)
{
    // Each DLL here is imported by another one, and b.dll imports the application library too, so
    // the starting file must count as already read. The two junk files have no .dll name and must
    // stay unopened.
    folder files = {{"app.dll", dll({"a.dll", "b.dll"})},
                    {"a.dll", dll({"b.dll"})},
                    {"b.dll", dll({"a.dll", "app.dll"})},
                    {"data/big.bin", junk()},
                    {"readme.txt", junk()}};
    std::vector<std::string> reads;
    dependency_report report = check(files, "app.dll", {}, &reads);
    EXPECT_FALSE(report.refused());
    EXPECT_EQ(reads, (std::vector<std::string>{"app.dll", "a.dll", "b.dll"}));
    // Two of the five files are not DLLs; the report's own count must agree with the three names
    // recorded above.
    EXPECT_EQ(report.files_read, 3u);
}

// Repeats the basic outcomes with images from a real linker: carried, missing, carried only in a
// subfolder, and allowed. This guards against a check that suits only the layout of the generated
// test images.
TEST(DependencyCheck, MinGWLibraryAndItsDependency)
{
    const std::vector<unsigned char> app = fixture_dll("pc_app.dll"), dep = fixture_dll("PcDep.DLL");
    // pc_app.dll names "PcDep.DLL"; the folder's own spelling does not matter.
    EXPECT_EQ(summary(check({{"pc_app.dll", app}, {"pcdep.dll", dep}}, "pc_app.dll")), std::vector<std::string>{});
    // The finding uses the spelling of the import table, PcDep.DLL, as there is no file in the
    // folder to take another from.
    EXPECT_EQ(summary(check({{"pc_app.dll", app}}, "pc_app.dll")),
              (std::vector<std::string>{"refuse pc_app.dll PcDep.DLL"}));
    // A copy in plugins does not help an importer at the root, so the result equals that of the
    // folder without it.
    EXPECT_EQ(summary(check({{"pc_app.dll", app}, {"plugins/PcDep.DLL", dep}}, "pc_app.dll")),
              (std::vector<std::string>{"refuse pc_app.dll PcDep.DLL"}));
    EXPECT_EQ(summary(check({{"pc_app.dll", app}}, "pc_app.dll", {"pcdep.dll"})), std::vector<std::string>{});
}

// A file that cannot be read is different from one that is no DLL: the second becomes a finding,
// while the error of the first must leave check_dependencies unchanged in type and not be turned
// into a report.
TEST(DependencyCheck, ReadFailuresReachTheCaller)
{
    dependency_check_input input;
    input.files = {"app.dll"};
    input.library = "app.dll";
    // The return type has to be written out: the body only throws, so it would be deduced as void,
    // which does not fit a callback that returns bytes.
    input.read = [](const std::string &relative) -> std::vector<unsigned char> {
        throw pack_error("cannot read '" + relative + "': Permission denied");
    };
    EXPECT_THROW(check_dependencies(input), pack_error);
}

// Tests the name lookup by itself, without folders or images. The origin decides what an absent
// DLL means: system and api_set names pass silently, vc_redist names warn, and unknown ones are
// refused.
TEST(SystemLibraries, Origins)
{
    // The unknown rows include near misses of known names: the debug builds with a d, the older
    // msvcp120.dll, and api-ms, which is only the start of an api set name.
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
