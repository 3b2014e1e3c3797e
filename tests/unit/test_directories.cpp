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
    for (int i = 0; i < created_directories_count; i++) {
        if (created_directories[i] != NULL) {
            EXPECT_NE(std::wstring(created_directories[i]).size(), 2u) << narrow_text(created_directories[i]);
        }
    }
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
    HANDLE hold = INVALID_HANDLE_VALUE;
    EXPECT_EQ(create_fresh_directory(path(L"existing").c_str(), NULL, &hold, &error), FRESH_DIRECTORY_EXISTS);
    EXPECT_EQ(create_fresh_directory(path(L"file").c_str(), NULL, &hold, &error), FRESH_DIRECTORY_EXISTS);
    EXPECT_EQ(hold, INVALID_HANDLE_VALUE);

    int before = created_directories_count;
    for (const wchar_t *made : {L"new", L"missing\\parent\\new"}) {
        SCOPED_TRACE(narrow_text(made));
        hold = INVALID_HANDLE_VALUE;
        EXPECT_EQ(create_fresh_directory(path(made).c_str(), NULL, &hold, &error), FRESH_DIRECTORY_MADE);
        EXPECT_TRUE(is_directory(path(made)));
        EXPECT_NE(hold, INVALID_HANDLE_VALUE);
        CloseHandle(hold);
    }
    std::vector<std::wstring> entries = entries_from(before > 0 ? before : 1);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), path(L"new"));
    EXPECT_EQ(entries.back(), path(L"missing\\parent\\new"));
}

// The held creation answers as CreateDirectoryW does, in the errors that
// create_fresh_directory tells apart and in the path forms it is given; what
// it makes is a directory that no one may delete while it is held.
TEST_F(directories_test, held_creation_answers_as_the_plain_one)
{
    make_file(L"file");
    make_directory(L"existing");
    const struct {
        const char *label;
        std::wstring path;
        DWORD error; // 0: as CreateDirectoryW says
    } refusals[] = {
        {"a folder", path(L"existing"), ERROR_ALREADY_EXISTS},
        {"a file", path(L"file"), ERROR_ALREADY_EXISTS},
        {"a missing parent", path(L"missing\\new"), ERROR_PATH_NOT_FOUND},
        {"a file as the parent", path(L"file\\new"), 0},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(CreateDirectoryW(c.path.c_str(), NULL));
        DWORD plain = GetLastError();
        EXPECT_EQ(system_call_defaults.create_held_directory(c.path.c_str(), NULL), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error != 0 ? c.error : plain);
        EXPECT_EQ(plain, c.error != 0 ? c.error : plain) << "CreateDirectoryW answers otherwise here";
    }

    std::wstring slashed = path(L"slashed");
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    const struct {
        const char *label;
        std::wstring given;
        std::wstring made;
    } forms[] = {
        {"a drive path", path(L"plain"), path(L"plain")},
        {"forward slashes", slashed, path(L"slashed")},
        {"the long-path prefix", L"\\\\?\\" + path(L"prefixed"), path(L"prefixed")},
        {"a step up", path(L"up\\..\\stepped"), path(L"stepped")},
    };
    for (const auto &c : forms) {
        SCOPED_TRACE(c.label);
        HANDLE hold = system_call_defaults.create_held_directory(c.given.c_str(), NULL);
        ASSERT_NE(hold, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        FILE_ATTRIBUTE_TAG_INFO tag = {};
        EXPECT_TRUE(GetFileInformationByHandleEx(hold, FileAttributeTagInfo, &tag, sizeof tag));
        EXPECT_NE(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_TRUE(is_directory(c.made));
        EXPECT_FALSE(RemoveDirectoryW(c.made.c_str())) << "removed while held";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        CloseHandle(hold);
        EXPECT_TRUE(RemoveDirectoryW(c.made.c_str())) << "error " << GetLastError();
    }
}

// Paths far beyond MAX_PATH, every level missing: the buffers allow 4095
// units. Under Wine the host path below the prefix is capped at 4096 bytes
// as well; what the plain creation cannot make there is skipped.
TEST_F(directories_test, fresh_directory_takes_long_paths)
{
    for (size_t units : {1000u, 4000u}) {
        SCOPED_TRACE(std::to_string(units) + " units");
        std::wstring target = path(L"long" + std::to_wstring(units));
        while (target.size() < units) {
            size_t left = units - target.size() - 1; // after the backslash
            size_t name = std::min<size_t>(200, left);
            if (left - name == 1)
                name--; // a last level needs a backslash and a name
            target += L"\\" + std::wstring(name, L'x');
        }
        ASSERT_EQ(target.size(), units);
        uint32_t error = 0;
        HANDLE hold = INVALID_HANDLE_VALUE;
        fresh_directory_result result = create_fresh_directory(target.c_str(), NULL, &hold, &error);
        if (result == FRESH_DIRECTORY_FAILED) {
            // The folders above it were made on the way: the plain creation
            // is asked for the same last level.
            BOOL plain = CreateDirectoryW(target.c_str(), NULL);
            DWORD plain_error = GetLastError();
            if (plain)
                RemoveDirectoryW(target.c_str());
            ASSERT_FALSE(plain) << "CreateDirectoryW makes what the held creation refused: error " << error;
            GTEST_SKIP() << units << " units: the platform refuses the path (held creation: error " << error
                         << ", CreateDirectoryW: error " << plain_error << ")";
        }
        ASSERT_EQ(result, FRESH_DIRECTORY_MADE) << "error " << error;
        EXPECT_TRUE(is_directory(target));
        EXPECT_NE(hold, INVALID_HANDLE_VALUE);
        CloseHandle(hold);
    }
}

namespace {

// Both creations as the system would answer them, except the held one when
// the case sets an error; each call recorded with its path and security.
DWORD refused_error;
struct directory_call {
    std::wstring path;
    bool held;
    LPSECURITY_ATTRIBUTES security;
};
std::vector<directory_call> directory_calls;

BOOL WINAPI recording_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    directory_calls.push_back({path, false, security});
    return system_call_defaults.CreateDirectoryW(path, security);
}

HANDLE WINAPI refusing_create_held_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    directory_calls.push_back({path, true, security});
    if (refused_error != 0) {
        SetLastError(refused_error);
        return INVALID_HANDLE_VALUE;
    }
    return system_call_defaults.create_held_directory(path, security);
}

void watch_directory_calls(DWORD error)
{
    refused_error = error;
    directory_calls.clear();
    system_calls.CreateDirectoryW = recording_create_directory;
    system_calls.create_held_directory = refusing_create_held_directory;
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
        watch_directory_calls(c.error);
        uint32_t error = 0;
        HANDLE hold = INVALID_HANDLE_VALUE;
        fresh_directory_result result = create_fresh_directory(target.c_str(), NULL, &hold, &error);
        system_calls = system_call_defaults;
        EXPECT_EQ(result, FRESH_DIRECTORY_FAILED);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(hold, INVALID_HANDLE_VALUE);
        size_t on_target = 0;
        for (const directory_call &call : directory_calls)
            on_target += call.path == target;
        EXPECT_EQ(on_target, c.calls_on_the_target);
        EXPECT_FALSE(path_exists(target));
    }
}

// The target is made held and with the security given, on every attempt; the
// folders made above it on the way are made plainly, with the system's
// default.
TEST_F(directories_test, fresh_directory_alone_gets_the_hold_and_the_security_given)
{
    SECURITY_ATTRIBUTES security = {sizeof security, NULL, FALSE};
    std::wstring target = path(L"above\\middle\\target");
    watch_directory_calls(0);
    uint32_t error = 0;
    HANDLE hold = INVALID_HANDLE_VALUE;
    fresh_directory_result result = create_fresh_directory(target.c_str(), &security, &hold, &error);
    system_calls = system_call_defaults;
    ASSERT_EQ(result, FRESH_DIRECTORY_MADE);
    CloseHandle(hold);
    size_t on_target = 0;
    for (const directory_call &call : directory_calls) {
        SCOPED_TRACE(narrow_text(call.path.c_str()));
        bool is_target = call.path == target;
        on_target += is_target;
        EXPECT_EQ(call.held, is_target);
        EXPECT_EQ(call.security, is_target ? &security : NULL);
    }
    EXPECT_EQ(on_target, 2u) << "the first attempt, and the one after the folders above were made";
    EXPECT_TRUE(is_directory(path(L"above\\middle")));
}
