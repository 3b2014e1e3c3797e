// The DLLs that an application lacks, collected from --dll-path folders:
// a C++ library built by MinGW packs with its three runtime DLLs taken from
// this machine's MinGW folders (32-bit copies passed over) and runs under
// Wine; a DLL that is still missing gets one line naming its importers and
// the copies on this machine; --depfile names what the pack read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/pack/pack_common.h"
#include "tests/support/locations.h"
#include "tests/support/run_output.h"

namespace {

using namespace pack_tests;

// The folder of a runtime DLL as the compiler reports it, resolved as the
// packer prints it.
std::string runtime_folder(const std::string &compiler, const std::string &dll)
{
    support::CommandResult r = support::run_command({compiler, "-print-file-name=" + dll});
    std::string path = r.out.substr(0, r.out.find('\n'));
    if (r.status != 0 || path.empty() || path[0] != '/')
        throw std::runtime_error(compiler + " knows no " + dll + ": " + r.describe());
    return fs::canonical(path).parent_path().string();
}

struct runtime_folders {
    std::string gcc64 = runtime_folder(MERVAX_TEST_MINGW64_GXX_POSIX, "libstdc++-6.dll");
    std::string crt64 = runtime_folder(MERVAX_TEST_MINGW64_GXX_POSIX, "libwinpthread-1.dll");
    std::string gcc32 = runtime_folder(MERVAX_TEST_MINGW32_GXX_POSIX, "libstdc++-6.dll");
    std::string crt32 = runtime_folder(MERVAX_TEST_MINGW32_GXX_POSIX, "libwinpthread-1.dll");
};

fs::path cxx_app(const fs::path &dir)
{
    support::write_file(dir / "cxx_app.dll", support::read_file(fixture("cxx_app.dll")));
    return dir;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(PackCollection, CxxLibraryPacksWithBothRuntimeFoldersAndRuns)
{
    const runtime_folders f;
    ASSERT_EQ(runtime_folder(MERVAX_TEST_MINGW64_GXX_POSIX, "libgcc_s_seh-1.dll"), f.gcc64);
    support::TestFolder folder;
    const fs::path app = cxx_app(folder / "app"), exe = folder / "app.exe";
    // The 32-bit folders first: their copies of the same names are passed over.
    support::CommandResult built = support::run_packer(
        {"build", app, "-o", exe, "--level", "1", "--depfile", folder / "app.d", "--dll-path", f.gcc32 + "/",
         "--dll-path", f.crt32, "--dll-path", f.gcc64, "--dll-path", f.crt64, "--execution-level", "asInvoker"});
    ASSERT_EQ(built.status, 0) << built.describe();
    EXPECT_EQ(built.err, "");
    const std::vector<std::string> summary = support::lines_of(built.out);
    ASSERT_EQ(summary.size(), 4u) << built.out;
    EXPECT_EQ(summary[1], "collected 'libgcc_s_seh-1.dll' from '" + f.gcc64 + "'");
    EXPECT_EQ(summary[2], "collected 'libstdc++-6.dll' from '" + f.gcc64 + "'; passed over '" + f.gcc32 +
                              "/libstdc++-6.dll', a 32-bit x86 DLL");
    EXPECT_EQ(summary[3], "collected 'libwinpthread-1.dll' from '" + f.crt64 + "'; passed over '" + f.crt32 +
                              "/libwinpthread-1.dll', a 32-bit x86 DLL");

    support::CommandResult list = support::run_packer({"list", exe});
    ASSERT_EQ(list.status, 0) << list.describe();
    for (const char *line : {"  cxx_app.dll\n", "  libgcc_s_seh-1.dll  [collected]\n", "  libstdc++-6.dll  [collected]\n",
                             "  libwinpthread-1.dll  [collected]\n"})
        EXPECT_TRUE(has(list.out, line)) << line << list.out;
    support::CommandResult json = support::run_packer({"list", exe, "--json"});
    EXPECT_TRUE(has(json.out, "\"name\": \"libstdc++-6.dll\",\n      \"size\"")) << json.out;
    EXPECT_TRUE(has(json.out, "\"collected\": true")) << json.out;

    // The folders it looked in and the files it took, beside the folder's own.
    const std::string depfile = support::read_file(folder / "app.d");
    for (const std::string &path : {app.string(), f.gcc32, f.gcc64, f.crt64, f.gcc64 + "/libstdc++-6.dll",
                                    f.crt64 + "/libwinpthread-1.dll", (app / "cxx_app.dll").string()})
        EXPECT_TRUE(has(depfile, "  " + path + " \\\n") || has(depfile, "  " + path + "\n")) << path << depfile;

    support::RunResult run = folder.run(exe, {.args = {"a", "b"}});
    EXPECT_EQ(run.exit_code, 0x7E570002u) << run.describe();
    EXPECT_EQ(run.out, "thread saw 2 arguments\r\n") << run.describe(); // its C runtime writes in text mode
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(support::target_folders(folder.temp()).empty());
}

TEST(PackCollection, MissingDllLineNamesItsImportersAndTheCopiesOnThisMachine)
{
    const runtime_folders f;
    const std::string advice = ", add it beside the application library, or --allow-missing ";
    struct missing_case {
        const char *name;
        std::vector<std::string> extra;
        std::vector<std::string> tree; // further files of the folder, copies of libwinpthread-1.dll
        std::vector<std::vector<std::string>> lines; // the parts of each line of standard error, in order
    };
    const missing_case cases[] = {
        // The copies' own imports too: one run names all three.
        {"nothing given: each DLL once, 32-bit copies named as such",
         {},
         {},
         {{"mervax-pack: 'cxx_app.dll' and 'libstdc++-6.dll' import 'libgcc_s_seh-1.dll', which the folder does not "
           "carry",
           "a 64-bit x86 copy is in '" + f.gcc64 + "'", "): give --dll-path '", advice + "libgcc_s_seh-1.dll"},
          {"mervax-pack: 'cxx_app.dll' imports 'libstdc++-6.dll'", "a 64-bit x86 copy is in '" + f.gcc64 + "'",
           "; a 32-bit x86 DLL of that name, which it cannot load, is in '" + f.gcc32 + "'",
           advice + "libstdc++-6.dll"},
          {"mervax-pack: 'libgcc_s_seh-1.dll' and 'libstdc++-6.dll' import 'libwinpthread-1.dll'",
           "a 64-bit x86 copy is in '" + f.crt64 + "'", advice + "libwinpthread-1.dll"}}},
        {"the second level, under its two collected importers",
         {"--dll-path", f.gcc64},
         {},
         {{"mervax-pack: 'libgcc_s_seh-1.dll' and 'libstdc++-6.dll' import 'libwinpthread-1.dll', which",
           "a 64-bit x86 copy is in '" + f.crt64 + "'", "a 32-bit x86 DLL of that name, which it cannot load, is in '" +
           f.crt32 + "'", "): give --dll-path '" + f.crt64 + "'" + advice + "libwinpthread-1.dll"}}},
        {"a copy in a folder of the tree that the load does not search",
         {"--dll-path", f.gcc64},
         {"lib/libwinpthread-1.dll", "more/LIBWINPTHREAD-1.DLL"},
         {{"mervax-pack: 'libgcc_s_seh-1.dll' and 'libstdc++-6.dll' import 'libwinpthread-1.dll'",
           " (the folder has 'lib/libwinpthread-1.dll' and 'more/LIBWINPTHREAD-1.DLL', but the load does not look "
           "in those folders; on this machine a 64-bit x86 copy is in '" + f.crt64 + "'"}}},
    };
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.name);
        support::TestFolder folder;
        const fs::path app = cxx_app(folder / "app");
        for (const std::string &copy : c.tree)
            support::write_file(app / copy, support::read_file(f.crt64 + "/libwinpthread-1.dll"));
        std::vector<std::string> args = {"build", app, "-o", folder / "app.exe", "--level", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        support::CommandResult r = support::run_packer(args);
        EXPECT_EQ(r.status, 1) << r.describe();
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = support::lines_of(r.err);
        ASSERT_EQ(lines.size(), c.lines.size()) << r.err;
        for (size_t i = 0; i < lines.size(); i++) {
            size_t at = 0;
            for (const std::string &part : c.lines[i]) {
                const size_t found = lines[i].find(part, at);
                EXPECT_NE(found, std::string::npos) << part << "\nin order in\n" << lines[i];
                at = found == std::string::npos ? at : found + part.size();
            }
        }
        EXPECT_FALSE(support::file_exists(folder / "app.exe"));
    }
}

// The depfile is one Make rule: the output, then the folders as the scan
// listed them, the files in payload order and the icon, each written as
// Make and Ninja read a blank, '#' and '$'.
TEST(PackCollection, DepfileNamesEveryFileAndFolderRead)
{
    support::TestFolder folder;
    const fs::path app = folder / "my app";
    make_app(app);
    support::write_file(app / "data/sub/a b#1$.txt", "x");
    support::write_file(app / "data/skip.bak", "x");
    support::write_file(folder / "app.ico", tiny_icon());
    const std::string out = (folder / "app.exe").string(), dir = app.string(), icon = (folder / "app.ico").string();
    auto word = [](std::string path) {
        std::string w;
        for (char c : path)
            w += c == ' ' ? "\\ " : c == '#' ? "\\#" : c == '$' ? "$$" : std::string(1, c);
        return w;
    };
    support::pack_build(app, out,
                        {"--level", "1", "--icon", icon, "--exclude", "*.bak", "--depfile", folder / "app.d"});
    EXPECT_EQ(support::read_file(folder / "app.d"),
              word(out) + ": \\\n  " + word(dir) + " \\\n  " + word(dir) + "/data \\\n  " + word(dir) +
                  "/data/sub \\\n  " + word(dir) + "/app.dll \\\n  " + word(dir) + "/data/sub/a\\ b\\#1$$.txt \\\n  " +
                  word(icon) + "\n");
    const std::string block = (folder / "app.block").string();
    support::pack_block(app, block, {"--level", "1", "--depfile", folder / "block.d"});
    EXPECT_TRUE(support::read_file(folder / "block.d").rfind(word(block) + ": \\\n  " + word(dir) + " \\\n", 0) == 0)
        << support::read_file(folder / "block.d");
    support::pack_embed(block, out, {"--depfile", folder / "embed.d"});
    EXPECT_EQ(support::read_file(folder / "embed.d"), word(out) + ": \\\n  " + word(block) + "\n");
}

// The README's "Packing a MinGW C++ program", as written: its source file,
// its commands with the packer on PATH, and its `wine` line run through the
// driver, whose output must be what the line's comment says.
TEST(PackCollection, ReadmeMinGWExampleRunsAsWritten)
{
    const std::string readme = support::read_file(support::source_root() / "README.md");
    const size_t section = readme.find("### Packing a MinGW C++ program\n");
    ASSERT_NE(section, std::string::npos);
    auto block = [&](const std::string &fence) {
        const size_t start = readme.find("```" + fence + "\n", section);
        if (start == std::string::npos)
            throw std::runtime_error("no ```" + fence + " block in the section");
        const size_t body = start + fence.size() + 4;
        return readme.substr(body, readme.find("```\n", body) - body);
    };
    support::TestFolder folder;
    support::write_file(folder / "hello.cpp", block("cpp"));
    std::string commands, wine_line;
    for (const std::string &line : support::lines_of(block("sh")))
        (line.rfind("wine ", 0) == 0 ? wine_line : commands) += line + "\n";
    ASSERT_FALSE(wine_line.empty());
    const std::string path = support::packer_path().parent_path().string() + ":" + getenv("PATH");
    support::CommandResult r =
        support::run_command({"sh", "-e", "-c", commands}, {.cwd = folder.path(), .env = {{"PATH", path}}});
    ASSERT_EQ(r.status, 0) << r.describe();

    // "wine EXE ARG...    # OUTPUT"
    const size_t hash = wine_line.find('#');
    ASSERT_NE(hash, std::string::npos) << wine_line;
    std::vector<std::string> words;
    std::istringstream split(wine_line.substr(5, hash - 5));
    for (std::string word; split >> word;)
        words.push_back(word);
    ASSERT_FALSE(words.empty());
    std::string expected = wine_line.substr(hash + 1);
    expected = expected.substr(expected.find_first_not_of(' '));
    expected.pop_back(); // the line's end
    support::RunResult run =
        folder.run(folder / words[0], {.args = std::vector<std::string>(words.begin() + 1, words.end())});
    EXPECT_EQ(run.exit_code, 0u) << run.describe();
    EXPECT_EQ(run.out, expected + "\r\n") << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
}

} // namespace
