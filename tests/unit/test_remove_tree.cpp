// remove_tree: whole trees, read-only files inside the tree cleared and
// removed (and nothing outside it changed), links removed as links, paths
// that are already gone, and what stays past the limit of its path buffers.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "launcher/cleanup.h"
#include "unit_support.h"

class remove_tree_test : public scratch_test {
protected:
    // Makes a link at `link` to `target`; false with a reason when this
    // system cannot make one that it then reports as a reparse point.
    bool make_link(const std::wstring &link, const std::wstring &target, bool directory, std::string *reason)
    {
        if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0)) {
            *reason = "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
            return false;
        }
        DWORD attributes = GetFileAttributesW(link.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            *reason = "CreateSymbolicLinkW reported success but no link exists (Wine does not make them)";
            return false;
        }
        if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            *reason = "the link is not reported as a reparse point";
            return false;
        }
        return true;
    }
};

TEST_F(remove_tree_test, removes_files_and_nested_directories)
{
    make_directory(L"tree");
    make_directory(L"tree\\a");
    make_directory(L"tree\\a\\b");
    make_directory(L"tree\\empty");
    make_file(L"tree\\top.txt", "top");
    make_file(L"tree\\a\\middle.bin", std::string(70000, 'm'));
    make_file(L"tree\\a\\b\\deep.dll", "deep");
    make_file(L"tree\\a\\b\\.hidden-looking name", "x");
    make_file(L"beside.txt", "stays");

    EXPECT_TRUE(remove_tree(path(L"tree").c_str(), NULL));
    EXPECT_FALSE(path_exists(path(L"tree")));
    EXPECT_TRUE(path_exists(path(L"beside.txt")));

    // A single file is removed as such.
    EXPECT_TRUE(remove_tree(path(L"beside.txt").c_str(), NULL));
    EXPECT_FALSE(path_exists(path(L"beside.txt")));
}

TEST_F(remove_tree_test, missing_path_counts_as_removed)
{
    EXPECT_TRUE(remove_tree(path(L"never made").c_str(), NULL));
    EXPECT_TRUE(remove_tree(path(L"never made\\below").c_str(), NULL));
}

TEST_F(remove_tree_test, read_only_file_is_cleared_inside_the_root_only)
{
    make_directory(L"tree");
    make_directory(L"tree\\sub");
    make_file(L"tree\\sub\\locked.txt", "ro");
    make_file(L"tree\\sub\\other.txt", "rw");
    ASSERT_TRUE(SetFileAttributesW(path(L"tree\\sub\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(remove_tree(path(L"tree").c_str(), NULL));
    EXPECT_FALSE(path_exists(path(L"tree")));

    // Outside the root: the file given as the root itself, and a file beside
    // the root that the path names. Both stay read-only, and stay.
    make_directory(L"root");
    make_file(L"alone.txt", "ro");
    make_file(L"beside.txt", "ro");
    for (const wchar_t *name : {L"alone.txt", L"beside.txt"})
        ASSERT_TRUE(SetFileAttributesW(path(name).c_str(), FILE_ATTRIBUTE_READONLY));
    bool worth_retrying = false;
    EXPECT_FALSE(remove_tree(path(L"alone.txt").c_str(), &worth_retrying));
    EXPECT_FALSE(remove_tree_inside(path(L"root").c_str(), path(L"beside.txt").c_str(), &worth_retrying));
    for (const wchar_t *name : {L"alone.txt", L"beside.txt"}) {
        EXPECT_EQ(GetFileAttributesW(path(name).c_str()) & FILE_ATTRIBUTE_READONLY, (DWORD)FILE_ATTRIBUTE_READONLY);
        SetFileAttributesW(path(name).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_F(remove_tree_test, directory_link_is_removed_as_a_link)
{
    make_directory(L"outside");
    make_file(L"outside\\kept.txt", "kept");
    make_directory(L"tree");
    std::string reason;
    if (!make_link(path(L"tree\\link"), path(L"outside"), true, &reason))
        GTEST_SKIP() << reason;
    EXPECT_TRUE(remove_tree(path(L"tree").c_str(), NULL));
    EXPECT_FALSE(path_exists(path(L"tree")));
    EXPECT_TRUE(path_exists(path(L"outside\\kept.txt")));
}

TEST_F(remove_tree_test, file_link_is_removed_as_a_link)
{
    make_file(L"outside.txt", "kept");
    make_directory(L"tree");
    std::string reason;
    if (!make_link(path(L"tree\\link.txt"), path(L"outside.txt"), false, &reason))
        GTEST_SKIP() << reason;
    EXPECT_TRUE(remove_tree(path(L"tree").c_str(), NULL));
    EXPECT_FALSE(path_exists(path(L"tree")));
    EXPECT_TRUE(path_exists(path(L"outside.txt")));
}

// A text of exactly `length` units that names the folder `base`: "\." steps
// that stay where they are, and a trailing backslash to make up an odd unit.
static std::wstring text_naming(const std::wstring &base, size_t length)
{
    std::wstring text = base;
    while (text.size() + 2 <= length)
        text += L"\\.";
    if (text.size() < length)
        text += L"\\";
    return text;
}

TEST_F(remove_tree_test, paths_past_the_buffers_stay_and_end_nothing)
{
    make_directory(L"tree");
    make_file(L"tree\\file.txt");

    // No room for the backslash, the asterisk and the terminator.
    std::wstring pattern_too_long = text_naming(path(L"tree"), 4094);
    ASSERT_EQ(pattern_too_long.size(), 4094u);
    ASSERT_TRUE(is_directory(pattern_too_long)) << "the long text does not name the folder here";
    bool worth_retrying = true;
    EXPECT_FALSE(remove_tree(pattern_too_long.c_str(), &worth_retrying));
    EXPECT_FALSE(worth_retrying) << "a path too long stays too long";

    // The folder's pattern fits; the path of its entry file.txt does not.
    std::wstring entry_too_long = text_naming(path(L"tree"), 4089);
    ASSERT_TRUE(is_directory(entry_too_long));
    worth_retrying = true;
    EXPECT_FALSE(remove_tree(entry_too_long.c_str(), &worth_retrying));
    EXPECT_FALSE(worth_retrying);
    EXPECT_TRUE(path_exists(path(L"tree\\file.txt")));
}
