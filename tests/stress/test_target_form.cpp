// The parent refuses a target directory that exists before it makes it,
// whatever holds the name, for the standard target spec
// {TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}: an instance of this program in
// the "extract" role is given the three run variables, so the test knows
// the name beforehand and plants something there. The refusal writes
// nothing there and removes nothing, also through a link.
#include <windows.h>
#include <winioctl.h>

#include <string.h>

#include "diagnostics/failure_table.h"
#include "tests/stress/stress_support.h"

namespace {

// The parent id is this program's own, so that two runs of it at once plant
// at different names.
const wchar_t time_us[] = L"123456";
const wchar_t run_token[] = L"hostileTEST";
// The refusal names the folder; standard error is in text mode, so the
// line ends in CR LF.
std::string refusal(const std::wstring &target)
{
    std::string format = failure_table[FAILURE_TARGET_EXISTS].text;
    size_t marker = format.find("%ls");
    return format.substr(0, marker) + narrow(target) + format.substr(marker + 3, format.size() - marker - 4) + "\r\n";
}

enum planted_kind { nothing, plain_file, directory_symlink, junction };

struct target_case {
    const char *name;
    planted_kind kind;
};

// A mount-point reparse point at `link` (an empty folder) to `target`.
DWORD make_junction(const std::wstring &link, const std::wstring &target)
{
    if (!CreateDirectoryW(link.c_str(), NULL))
        return GetLastError();
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    std::wstring substitute = L"\\??\\" + target;
    // Reparse header (8 bytes), the four name offsets and lengths (8 bytes),
    // then both names with their terminators.
    std::vector<unsigned char> data(16 + 2 * (substitute.size() + 1 + target.size() + 1), 0);
    auto put16 = [&](size_t at, size_t value) {
        data[at] = (unsigned char)value;
        data[at + 1] = (unsigned char)(value >> 8);
    };
    *reinterpret_cast<DWORD *>(data.data()) = IO_REPARSE_TAG_MOUNT_POINT;
    put16(4, data.size() - 8);
    put16(8, 0);
    put16(10, 2 * substitute.size());
    put16(12, 2 * (substitute.size() + 1));
    put16(14, 2 * target.size());
    memcpy(&data[16], substitute.c_str(), 2 * substitute.size());
    memcpy(&data[16 + 2 * (substitute.size() + 1)], target.c_str(), 2 * target.size());
    DWORD returned = 0;
    BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), (DWORD)data.size(), NULL, 0, &returned,
                                NULL);
    DWORD error = made ? 0 : GetLastError();
    CloseHandle(handle);
    if (!made)
        RemoveDirectoryW(link.c_str());
    return error;
}

class TargetForm : public ::testing::TestWithParam<target_case> {};

TEST_P(TargetForm, ExistingNameIsRefusedAndLeftAsItWas)
{
    const target_case &c = GetParam();
    scratch_folder scratch;
    const std::wstring parent_id = std::to_wstring(GetCurrentProcessId());
    const std::wstring target = temp_folder() + L"\\onefile_" + parent_id + L"_" + time_us + L"_" + run_token;
    const std::wstring elsewhere = scratch.path() + L"\\elsewhere";
    remove_test_tree(target);
    CreateDirectoryW(elsewhere.c_str(), NULL);
    write_file(elsewhere + L"\\keep.txt", "outside the run");

    switch (c.kind) {
    case nothing:
        break;
    case plain_file:
        write_file(target, "planted");
        break;
    case directory_symlink:
        if (!CreateSymbolicLinkW(target.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
            !(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
            GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
            DWORD error = GetLastError();
            remove_test_tree(target);
            GTEST_SKIP() << "this system makes no directory symbolic link (CreateSymbolicLinkW, last error " << error
                         << "); Wine 8 has none";
        }
        break;
    case junction:
        if (DWORD error = make_junction(target, elsewhere)) {
            GTEST_SKIP() << "this system makes no junction (FSCTL_SET_REPARSE_POINT: error " << error
                         << "); Wine 8 has none";
        }
        break;
    }
    DWORD planted_attributes = GetFileAttributesW(target.c_str());

    SetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", parent_id.c_str());
    SetEnvironmentVariableW(L"MERVAX_ONEFILE_TIME_US", time_us);
    SetEnvironmentVariableW(L"MERVAX_ONEFILE_RANDOM", run_token);
    role_result run = run_role(L"extract");
    SetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", NULL);
    SetEnvironmentVariableW(L"MERVAX_ONEFILE_TIME_US", NULL);
    SetEnvironmentVariableW(L"MERVAX_ONEFILE_RANDOM", NULL);
    std::string described = "exit " + std::to_string(run.exit_code) + "\nstdout: " + run.out + "\nstderr: " + run.err;

    if (c.kind == nothing) {
        // The control: the name is the one planted at, and an absent one is made.
        EXPECT_EQ(run.exit_code, 0u) << described;
        EXPECT_EQ(run.out, "walk finished\r\n") << described;
        EXPECT_EQ(read_file(target + L"\\app.dll"), "hello");
    } else {
        EXPECT_EQ(run.exit_code, FAILURE_EXIT_CODE) << described;
        EXPECT_EQ(run.err, refusal(target)) << described;
        EXPECT_EQ(run.out, "") << described;
        EXPECT_EQ(GetFileAttributesW(target.c_str()), planted_attributes) << "the planted name changed";
        EXPECT_FALSE(path_exists(target + L"\\app.dll")) << "a file was written through it";
        if (c.kind == plain_file) {
            EXPECT_EQ(read_file(target), "planted");
        }
    }
    EXPECT_EQ(read_file(elsewhere + L"\\keep.txt"), "outside the run");
    EXPECT_FALSE(path_exists(elsewhere + L"\\app.dll"));

    // Links go as links, never through their target.
    if (c.kind == directory_symlink || c.kind == junction)
        RemoveDirectoryW(target.c_str());
    remove_test_tree(target);
}

const target_case target_cases[] = {
    {"Absent", nothing},
    {"File", plain_file},
    {"DirectorySymlink", directory_symlink},
    {"Junction", junction},
};

INSTANTIATE_TEST_SUITE_P(Planted, TargetForm, ::testing::ValuesIn(target_cases),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

} // namespace
