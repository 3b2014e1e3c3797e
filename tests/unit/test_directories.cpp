// Directory creation above extracted files: the order of attempts as the list
// of known directories records it, the profile folder and bare drives that
// never reach the system, names held by files, the full list, deep paths, and
// directories that must be fresh.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "payload/directories.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

std::vector<std::wstring> entries_from(int first)
{
    std::vector<std::wstring> entries;
    for (int i = first; i < created_directories_count; i++)
        entries.push_back(created_directories[i]);
    return entries;
}

std::wstring profile_folder()
{
    wchar_t path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(NULL, CSIDL_PROFILE, NULL, SHGFP_TYPE_CURRENT, path), S_OK);
    return path;
}

// A drive letter that names no drive here.
std::wstring unused_drive()
{
    DWORD drives = GetLogicalDrives();
    for (int letter = 'Q'; letter <= 'Y'; letter++)
        if (!(drives & (1u << (letter - 'A'))))
            return std::wstring(1, (wchar_t)letter) + L":";
    return L"";
}

} // namespace

class directories_test : public scratch_test {};

TEST_F(directories_test, missing_levels_are_made_from_the_top_down_after_the_deepest_failed)
{
    int before = created_directories_count;
    create_parent_directories(path(L"a\\b\\c\\file.dll").c_str());
    EXPECT_TRUE(is_directory(path(L"a\\b\\c")));
    // The deepest level failed first and was not remembered; its ancestors
    // up to the first that could be made, then each level on the way down.
    std::vector<std::wstring> expected = {path(L"a"), path(L"a\\b"), path(L"a\\b\\c")};
    EXPECT_EQ(entries_from(before > 0 ? before : 1), expected);
    ASSERT_GE(created_directories_count, 1);
    EXPECT_EQ(std::wstring(created_directories[0]), profile_folder());

    // A second file in the same directory costs no new entry, and neither
    // does the profile folder, which the list answers for.
    int after = created_directories_count;
    create_parent_directories(path(L"a\\b\\c\\other.dat").c_str());
    EXPECT_TRUE(create_directory_cached(profile_folder().c_str()));
    EXPECT_EQ(created_directories_count, after);

    // An existing directory that is not known yet is remembered once.
    make_directory(L"known");
    create_parent_directories(path(L"known\\file").c_str());
    EXPECT_EQ(entries_from(after), std::vector<std::wstring>{path(L"known")});
}

TEST_F(directories_test, letter_case_makes_a_different_entry)
{
    int before = created_directories_count;
    EXPECT_TRUE(create_directory_cached(path(L"Mixed").c_str()));
    EXPECT_TRUE(create_directory_cached(path(L"MIXED").c_str()));
    EXPECT_EQ(entries_from(before > 0 ? before : 1).size(), 2u);
}

TEST_F(directories_test, paths_without_a_directory_part_and_bare_drives_reach_no_system_call)
{
    int before = created_directories_count;
    create_parent_directories(L"");
    create_parent_directories(L"file.dll");
    create_parent_directories(L"\\file.dll");
    EXPECT_EQ(created_directories_count, before);

    // A drive letter that does not exist still counts as existing: the
    // system is never asked, and the drive is not stored.
    std::wstring drive = unused_drive();
    ASSERT_FALSE(drive.empty());
    create_parent_directories((drive + L"\\file.dll").c_str());
    EXPECT_TRUE(create_directory_cached(drive.c_str()));
    EXPECT_TRUE(create_directory_cached(L"C:"));
    for (int i = 0; i < created_directories_count; i++)
        EXPECT_NE(std::wstring(created_directories[i]).size(), 2u) << narrow_text(created_directories[i]);
}

TEST_F(directories_test, file_holding_a_directory_name)
{
    make_file(L"blocker");
    int before = created_directories_count;
    create_parent_directories(path(L"blocker\\sub\\file.dll").c_str());
    EXPECT_FALSE(path_exists(path(L"blocker\\sub")));
    EXPECT_FALSE(create_directory_cached(path(L"blocker\\sub").c_str()));
    // The file's own name reports as existing, and is stored as such.
    std::vector<std::wstring> entries = entries_from(before > 0 ? before : 1);
    EXPECT_EQ(entries, std::vector<std::wstring>{path(L"blocker")});
}

TEST_F(directories_test, path_of_4096_units_ends_abnormally)
{
    std::wstring path_4096 = path(L"x\\") + std::wstring(4096 - path(L"x\\").size(), L'y');
    ASSERT_EQ(path_4096.size(), 4096u);
    EXPECT_EXIT(create_parent_directories(path_4096.c_str()), ended_abnormally, exactly(""));
    EXPECT_EXIT(create_parent_directories(NULL), ended_abnormally, exactly(""));
}

TEST_F(directories_test, path_of_4095_units_and_two_thousand_levels_returns)
{
    // Every level's first attempt fails, up to a file that holds the name
    // of the top level and so counts as existing; on the way down every
    // level fails again. A walk that kept a path copy per level on the stack
    // would need some 16 MiB for it. The file keeps the system's work per
    // attempt small, and nothing deep is made that would have to be removed.
    make_file(L"blocker");
    std::wstring deep = path(L"blocker");
    while (deep.size() + 2 <= 4093)
        deep += L"\\a";
    deep += L"\\f";
    deep.resize(4095, L'f');
    ASSERT_GT(std::count(deep.begin(), deep.end(), L'\\'), 1900);
    // In a fresh instance, so that a crash shows as its status.
    EXPECT_EXIT(
        {
            create_parent_directories(deep.c_str());
            bool only_the_file_remembered =
                created_directories_count == 2 && path(L"blocker") == created_directories[1];
            exit(only_the_file_remembered && !path_exists(path(L"blocker\\a")) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(directories_test, full_list_still_creates_and_reports_existing)
{
    EXPECT_EXIT(
        {
            int count = 0;
            for (int i = 0; i < 1030; i++) {
                std::wstring directory = path(L"d" + std::to_wstring(i));
                if (!create_directory_cached(directory.c_str()) || !is_directory(directory))
                    exit(10);
                count++;
            }
            if (created_directories_count != CREATED_DIRECTORIES_MAX)
                exit(11);
            // Not remembered, so found again through the system.
            if (!create_directory_cached(path(L"d1029").c_str()))
                exit(12);
            if (created_directories_count != CREATED_DIRECTORIES_MAX)
                exit(13);
            make_file(L"blocker");
            if (create_directory_cached(path(L"blocker\\sub").c_str()))
                exit(14);
            exit(count == 1030 ? 0 : 15);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(directories_test, fresh_directory_must_not_exist_yet)
{
    make_file(L"file");
    make_directory(L"existing");
    uint32_t error = 0;
    EXPECT_EQ(create_fresh_directory(path(L"existing").c_str(), NULL, &error), FRESH_DIRECTORY_EXISTS);
    EXPECT_EQ(create_fresh_directory(path(L"file").c_str(), NULL, &error), FRESH_DIRECTORY_EXISTS);

    int before = created_directories_count;
    EXPECT_EQ(create_fresh_directory(path(L"new").c_str(), NULL, &error), FRESH_DIRECTORY_MADE);
    EXPECT_TRUE(is_directory(path(L"new")));
    EXPECT_EQ(create_fresh_directory(path(L"missing\\parent\\new").c_str(), NULL, &error), FRESH_DIRECTORY_MADE);
    EXPECT_TRUE(is_directory(path(L"missing\\parent\\new")));
    std::vector<std::wstring> entries = entries_from(before > 0 ? before : 1);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), path(L"new"));
    EXPECT_EQ(entries.back(), path(L"missing\\parent\\new"));
}

namespace {

// CreateDirectoryW as the system would answer it, except for paths below
// the test's folder, which fail with the error set for the case.
DWORD refused_error;
std::vector<std::wstring> directory_calls;
std::vector<LPSECURITY_ATTRIBUTES> directory_security;

BOOL WINAPI refusing_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    directory_calls.push_back(path);
    directory_security.push_back(security);
    if (refused_error != 0) {
        SetLastError(refused_error);
        return FALSE;
    }
    return system_call_defaults.CreateDirectoryW(path, security);
}

} // namespace

// A failure the creation cannot explain is reported with its code, after one
// call; only a missing parent leads to the folders above and a second try.
TEST_F(directories_test, fresh_directory_reports_a_failure_it_cannot_explain)
{
    const struct {
        const char *label;
        DWORD error;
        size_t calls_on_the_target;
    } cases[] = {
        {"access denied", ERROR_ACCESS_DENIED, 1},
        {"disk full", ERROR_DISK_FULL, 1},
        {"parent missing, and still after making it", ERROR_PATH_NOT_FOUND, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::wstring target = path(L"refused");
        refused_error = c.error;
        directory_calls.clear();
        system_calls.CreateDirectoryW = refusing_create_directory;
        uint32_t error = 0;
        fresh_directory_result result = create_fresh_directory(target.c_str(), NULL, &error);
        system_calls = system_call_defaults;
        EXPECT_EQ(result, FRESH_DIRECTORY_FAILED);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ((size_t)std::count(directory_calls.begin(), directory_calls.end(), target), c.calls_on_the_target);
        EXPECT_FALSE(path_exists(target));
    }
}

// The security given is the fresh directory's alone, on every attempt; the
// folders made above it on the way keep the system's default.
TEST_F(directories_test, fresh_directory_alone_gets_the_security_given)
{
    SECURITY_ATTRIBUTES security = {sizeof security, NULL, FALSE};
    std::wstring target = path(L"above\\middle\\target");
    refused_error = 0;
    directory_calls.clear();
    directory_security.clear();
    system_calls.CreateDirectoryW = refusing_create_directory;
    uint32_t error = 0;
    fresh_directory_result result = create_fresh_directory(target.c_str(), &security, &error);
    system_calls = system_call_defaults;
    ASSERT_EQ(result, FRESH_DIRECTORY_MADE);
    ASSERT_EQ(directory_calls.size(), directory_security.size());
    size_t on_target = 0;
    for (size_t i = 0; i < directory_calls.size(); i++) {
        SCOPED_TRACE(narrow_text(directory_calls[i].c_str()));
        bool is_target = directory_calls[i] == target;
        on_target += is_target;
        EXPECT_EQ(directory_security[i], is_target ? &security : NULL);
    }
    EXPECT_EQ(on_target, 2u) << "the first attempt, and the one after the folders above were made";
    EXPECT_TRUE(is_directory(path(L"above\\middle")));
}
