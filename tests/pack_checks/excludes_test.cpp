// --exclude globs (one table of paths against globs) and the recognition of
// launchers that the packer made.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/pack/folder/excludes.h"
#include "payload/format.h"
#include "tiny_pe.h"

namespace {

TEST(Excludes, GlobsAgainstPathsAndNames)
{
    const struct {
        const char *glob;
        const char *path;
        bool excluded;
    } cases[] = {
        // A single name matches any name on the path, file or folder.
        {"Thumbs.db", "Thumbs.db", true},
        {"Thumbs.db", "pictures/2024/Thumbs.db", true},
        {"Thumbs.db", "thumbs.db", false}, // host names, case-sensitive
        {".git", ".git/config", true},
        {".git", "src/.git/objects/ab/cdef", true},
        {".git", ".gitignore", false},
        {"*.pdb", "app.pdb", true},
        {"*.pdb", "plugins/x/p.pdb", true},
        {"*.pdb", "app.pdb.txt", false},
        {"*", "anything/at/all", true},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"?.txt", "\xC3\xA9.txt", true}, // one character, two bytes
        {"[abc].log", "b.log", true},
        {"[abc].log", "d.log", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"[]]", "]", true},
        {"[*]", "*", true},
        {"[*]", "a", false},
        {"~*", "data/~lock.tmp", true},
        // With a '/', a path from the top, or a folder on the way.
        {"docs/*.md", "docs/readme.md", true},
        {"docs/*.md", "docs/old/readme.md", false},
        {"docs/*.md", "other/docs/readme.md", false},
        {"data/cache", "data/cache/a/b.bin", true},
        {"data/cache", "data/cache.bin", false},
        {"a*/b", "abc/b/c.txt", true},
        {"a?b", "a/b", false}, // '?' never matches '/'
        {"a[/]b", "a/b", false},
        {"a*b", "a/b", false},
        {"build/**", "build/x.o", true},
        {"build/**", "build/deep/er/x.o", true},
        {"build/**", "build.txt", false},
        {"**/*.log", "x.log", true},
        {"**/*.log", "a/b/x.log", true},
        {"**/*.log", "a/b/x.log.1", false},
        {"src/**/test", "src/test/a.c", true},
        {"src/**/test", "src/a/b/test/a.c", true},
        {"src/**/test", "src/atest/a.c", false},
        {"a**z", "a/b/c/z", true},
        {"**.log", "a/b/x.log", true},
        {"**", "a/b", true},
        {"/README.md", "README.md", true},
        {"/README.md", "docs/README.md", false},
        {"logs/", "logs/today.txt", true},
        {"logs/", "logs", false}, // a file named so is no folder
        {"*.tmp/", "x/y.tmp/z", true},
        {"*.tmp/", "x/y.tmp", false},
        {"docs\\*.md", "docs/a.md", true}, // a Windows user's separator
        {"*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto &c : cases) {
        exclude_list list;
        ASSERT_EQ(list.add(c.glob), std::nullopt) << c.glob;
        EXPECT_EQ(list.excluding(c.path).has_value(), c.excluded) << c.glob << " on " << c.path;
    }
}

TEST(Excludes, FirstMatchingGlobIsNamedAndBadGlobsRefused)
{
    exclude_list list;
    EXPECT_TRUE(list.empty());
    ASSERT_FALSE(list.add("*.pdb"));
    ASSERT_FALSE(list.add(".git/"));
    EXPECT_EQ(list.excluding(".git/x.pdb"), std::optional<std::string>("*.pdb"));
    EXPECT_EQ(list.excluding(".git/HEAD"), std::optional<std::string>(".git/"));
    EXPECT_EQ(list.excluding("app.dll"), std::nullopt);

    const struct {
        const char *glob;
        const char *problem;
    } bad[] = {
        {"", "matches no name"},
        {"/", "matches no name"},
        {"a//b", "empty name"},
        {"//a", "empty name"},
        {"[abc", "no ']' closes"},
        {"x/[", "no ']' closes"},
        {"./build", "'.' is no name"},
        {"a/../b", "'..' is no name"},
    };
    for (const auto &c : bad) {
        std::optional<std::string> problem = exclude_list().add(c.glob);
        ASSERT_TRUE(problem) << c.glob;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << c.glob << ": " << *problem;
    }
}

// A Windows image with the marker and a block of the given lengths behind
// it; trailer_ok false writes a wrong trailer.
std::vector<unsigned char> launcher_like(bool trailer_ok, bool marker = true)
{
    std::vector<unsigned char> image = make_tiny_pe({}).bytes;
    const uint64_t index_length = 30, stream_length = 21, size = block_size_for(index_length, stream_length);
    std::vector<unsigned char> block((size_t)size, 0x5A);
    auto put64 = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 8; i++)
            block[at + (size_t)i] = (unsigned char)(v >> (8 * i));
    };
    put64(0, index_length);
    put64(8, stream_length);
    const uint64_t trailer = trailer_offset_for(size);
    put64((size_t)trailer, trailer_ok ? trailer : trailer + 8);
    if (marker)
        image.insert(image.end(), PAYLOAD_MARKER, PAYLOAD_MARKER + PAYLOAD_MARKER_BYTES);
    image.insert(image.end(), block.begin(), block.end());
    image.insert(image.end(), 64, 0); // what a section leaves after the block
    return image;
}

TEST(Excludes, LaunchersOfThisPackerAreRecognised)
{
    const std::vector<unsigned char> launcher = launcher_like(true);
    EXPECT_TRUE(is_packer_launcher(launcher.data(), launcher.size()));

    // A reference to the marker in code (the packer's own text, say) comes
    // before the real one and must not end the search.
    std::vector<unsigned char> referenced = make_tiny_pe({}).bytes;
    referenced.insert(referenced.end(), PAYLOAD_MARKER, PAYLOAD_MARKER + PAYLOAD_MARKER_BYTES);
    referenced.insert(referenced.end(), 40, 0xFF);
    const std::vector<unsigned char> tail = launcher_like(true);
    const size_t headers = make_tiny_pe({}).bytes.size();
    referenced.insert(referenced.end(), tail.begin() + (std::ptrdiff_t)headers, tail.end());
    EXPECT_TRUE(is_packer_launcher(referenced.data(), referenced.size()));

    const std::vector<unsigned char> bad_trailer = launcher_like(false);
    EXPECT_FALSE(is_packer_launcher(bad_trailer.data(), bad_trailer.size()));
    const std::vector<unsigned char> no_marker = launcher_like(true, false);
    EXPECT_FALSE(is_packer_launcher(no_marker.data(), no_marker.size()));
    std::vector<unsigned char> not_windows = launcher;
    not_windows[0] = 0x7F; // an ELF file (the Linux packer) holds the marker text too
    EXPECT_FALSE(is_packer_launcher(not_windows.data(), not_windows.size()));
    // A block cut short by the file's end.
    for (size_t cut = launcher.size() - 64 - 1; cut > launcher.size() - 64 - 80; cut--)
        EXPECT_FALSE(is_packer_launcher(launcher.data(), cut)) << cut;
    EXPECT_FALSE(is_packer_launcher(launcher.data(), 10));
}

} // namespace
