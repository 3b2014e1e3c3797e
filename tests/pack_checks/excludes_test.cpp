// --exclude globs: one table of paths against globs, and the globs refused.
#include <gtest/gtest.h>

#include "tools/pack/folder/excludes.h"

namespace {

// Checks glob matching through exclude_list, where add() returns a problem text or nothing and
// excluding() returns the glob that matched a path or nothing. The first test gives each table row
// a list of its own, so a verdict rests on one glob alone. The second puts two globs in one list
// to settle which of them is reported, then hands malformed globs to fresh lists. Paths are plain
// strings here, and no file is touched.
TEST(Excludes, GlobsAgainstPathsAndNames)
{
    const struct {
        const char *glob;
        const char *path;
        // True when the path or a folder above it matches. A name has to match whole: ".git"
        // excludes ".git/config" but not ".gitignore".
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
    // The last row pits many stars against a path without the final 'b', so a matcher that tries
    // every way to split the path would run practically for ever before it answers false.
    for (const auto &c : cases) {
        // Globs add up in a list, so a shared one would let the "*" row exclude the paths of all
        // later rows.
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
    // Both globs match this path, "*.pdb" by the file name and ".git/" by the folder, so the
    // answer shows that the order of adding decides.
    EXPECT_EQ(list.excluding(".git/x.pdb"), std::optional<std::string>("*.pdb"));
    // The glob comes back as it was added, with its trailing slash.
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
        // Only a fragment is compared, so the wording around it is free to change.
        EXPECT_NE(problem->find(c.problem), std::string::npos) << c.glob << ": " << *problem;
    }
}

} // namespace
