// The read-only attribute that blocks a file's removal: cleared for a file
// inside the folder being removed, left everywhere else. (A link inside the
// folder to a read-only file outside it: host/.)
#include "launcher/read_only_removal.h"
#include "tests/runs/runs_support.h"

// Builds a small tree of read-only and writable files, then passes clear_read_only_inside one path
// at a time and compares both its answer and the attribute left on disk. The cases share that tree
// and run in table order. Deleting the same file is tried before and after them, so the attribute
// is shown to be what blocked it.
static void make_read_only(const std::wstring &path)
{
    write_file(path, "kept?");
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

static bool is_read_only(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
    // count as read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

TEST(ReadOnly, ClearedOnlyForAFileInsideTheFolder)
{
    scratch_folder scratch;
    std::wstring root = scratch / L"run";
    make_folder(root);
    make_folder(root + L"\\sub");
    make_folder(scratch / L"run2");
    make_folder(scratch / L"outside");
    make_read_only(root + L"\\sub\\inside.txt");
    make_read_only(scratch / L"run2\\beside.txt");
    make_read_only(scratch / L"outside\\far.txt");
    write_file(root + L"\\writable.txt", "w");

    // The deletion it unblocks is refused before.
    ASSERT_FALSE(DeleteFileW((root + L"\\sub\\inside.txt").c_str()));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

    struct path_case {
        const char *what;
        std::wstring path;
        bool cleared;
        // Empty where the case has no read-only file to look at afterwards; only the returned
        // value is compared then.
        std::wstring check; // still read-only afterwards unless cleared
    };
    // The paths with .. begin with the folder's own text yet resolve outside it: from run\sub, two
    // steps up reach the scratch folder, then outside\far.txt.
    const path_case cases[] = {
        {"a file below the folder", root + L"\\sub\\inside.txt", true, root + L"\\sub\\inside.txt"},
        {"a folder whose name begins with the folder's", scratch / L"run2\\beside.txt", false,
         scratch / L"run2\\beside.txt"},
        {"a way out through ..", root + L"\\..\\outside\\far.txt", false, scratch / L"outside\\far.txt"},
        {"a way out through .. below a sub-folder", root + L"\\sub\\..\\..\\outside\\far.txt", false,
         scratch / L"outside\\far.txt"},
        {"a way out through a slash", root + L"\\sub/../../outside\\far.txt", false, scratch / L"outside\\far.txt"},
        {"the folder itself", root, false, L""},
        {"a file that is not read-only", root + L"\\writable.txt", false, L""},
        {"a sub-folder", root + L"\\sub", false, L""},
        {"a file that is not there", root + L"\\missing.txt", false, L""},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clear_read_only_inside(root.c_str(), c.path.c_str()), c.cleared);
        if (!c.check.empty()) {
            EXPECT_EQ(is_read_only(c.check), !c.cleared);
        }
    }
    // Depends on the first case having cleared inside.txt.
    EXPECT_TRUE(DeleteFileW((root + L"\\sub\\inside.txt").c_str())) << "error " << GetLastError();
}
