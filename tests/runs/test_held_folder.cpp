// The run folder held from the instant it exists: the target directory comes
// back from its creation open, a directory, sharing reading and writing but
// no deletion, so that neither this process nor another can claim, remove or
// rename it before the marker is written, while the application's own opens
// of its folder still work; what refused them is that handle alone.
#include <string>

#include "launcher/run_claim.h"
#include "payload/directories.h"
#include "tests/runs/runs_support.h"

namespace {

std::string error_line(const char *key, DWORD error)
{
    return std::string(key) + " " + std::to_string(error);
}

} // namespace

TEST(RunFolderHeld, FromItsCreationNoOneCanTakeItAway)
{
    scratch_folder scratch;
    const std::wstring folder = scratch / run_folder_name(GetCurrentProcessId());
    const std::wstring moved = folder + L".moved";
    HANDLE hold = create_target_directory(folder.c_str(), NULL);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    ASSERT_FALSE(path_exists(folder + L"\\" RUN_MARKER_NAME));

    FILE_ATTRIBUTE_TAG_INFO tag = {};
    ASSERT_TRUE(GetFileInformationByHandleEx(hold, FileAttributeTagInfo, &tag, sizeof tag)) << GetLastError();
    EXPECT_NE(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the hold is no directory handle";

    // Another process, as the user's unelevated one would try.
    {
        role_process taker(L"take " + folder);
        ASSERT_TRUE(taker.started());
        EXPECT_EQ(taker.read_line(), error_line("claim", ERROR_SHARING_VIOLATION));
        EXPECT_EQ(taker.read_line(), error_line("remove", ERROR_SHARING_VIOLATION));
        EXPECT_EQ(taker.read_line(), error_line("rename", ERROR_SHARING_VIOLATION));
        EXPECT_EQ(WaitForSingleObject(taker.process(), 30000), WAIT_OBJECT_0);
    }
    EXPECT_FALSE(path_exists(folder + L".taken"));

    // This process: the sweep's claim, a removal, a rename.
    DWORD claim_error = ERROR_SUCCESS;
    HANDLE claim = claim_run_folder(folder.c_str(), &claim_error);
    EXPECT_EQ(claim, INVALID_HANDLE_VALUE);
    EXPECT_EQ(claim_error, (DWORD)ERROR_SHARING_VIOLATION);
    if (claim != INVALID_HANDLE_VALUE)
        CloseHandle(claim);
    EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(folder.c_str(), moved.c_str(), 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);

    // What the application does with its folder: reading and writing are
    // shared, and files can be made inside.
    HANDLE opened = CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    EXPECT_NE(opened, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (opened != INVALID_HANDLE_VALUE)
        CloseHandle(opened);
    write_file(folder + L"\\app.dll", "application");

    // The same folder, its hold closed: claimed, then renamed.
    CloseHandle(hold);
    claim = claim_run_folder(folder.c_str(), &claim_error);
    EXPECT_NE(claim, INVALID_HANDLE_VALUE) << "error " << claim_error;
    if (claim != INVALID_HANDLE_VALUE)
        CloseHandle(claim);
    EXPECT_TRUE(MoveFileExW(folder.c_str(), moved.c_str(), 0)) << "error " << GetLastError();
    EXPECT_TRUE(path_exists(moved + L"\\app.dll"));
}
