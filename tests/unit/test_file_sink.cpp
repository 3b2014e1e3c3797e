// The file sink below a held folder: every entry lands where its name says,
// with no open by full path below the folder, the directory the sink holds
// cannot be renamed away meanwhile and can be removed once released, a name
// whose place is taken cannot be opened, and a path beside the folder or a
// long one goes by its full path as before.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "payload/directories.h"
#include "payload/file_sink.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

// Opens and creations by full path that reach into the watched folder.
std::wstring watched_folder;
int full_path_opens;

bool inside_watched(LPCWSTR path)
{
    std::wstring inside = watched_folder + L"\\";
    return std::wstring(path).compare(0, inside.size(), inside) == 0;
}

HANDLE WINAPI counted_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                  DWORD how, DWORD flags, HANDLE model)
{
    full_path_opens += inside_watched(path) ? 1 : 0;
    return system_call_defaults.CreateFileW(path, access, share, attributes, how, flags, model);
}

BOOL WINAPI counted_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    full_path_opens += inside_watched(path) ? 1 : 0;
    return system_call_defaults.CreateDirectoryW(path, attributes);
}

std::string read_whole(const std::wstring &path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "(missing)";
}

// An entry opened, written whole and closed through the sink, as the walk
// hands it over; false when it could not be opened or written.
bool write_through_sink(const std::wstring &path, const std::string &content)
{
    if (!file_sink.open_file(file_sink.context, path.c_str()))
        return false;
    for (size_t done = 0; done < content.size();) {
        uint32_t written = 0;
        uint32_t error = file_sink.write_file(file_sink.context, (const unsigned char *)content.data() + done,
                                              (uint32_t)(content.size() - done), &written);
        if (error != 0) {
            file_sink.close_file(file_sink.context);
            return false;
        }
        done += written;
    }
    file_sink.close_file(file_sink.context);
    return true;
}

class file_sink_test : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        folder = path(L"run");
        uint32_t error = 0;
        ASSERT_EQ(create_fresh_directory(folder.c_str(), NULL, &hold, &error), FRESH_DIRECTORY_MADE) << error;
        hold_file_sink_folder(folder.c_str(), hold);
        watched_folder = folder;
        full_path_opens = 0;
        system_calls.CreateFileW = counted_create_file;
        system_calls.CreateDirectoryW = counted_create_directory;
    }
    void TearDown() override
    {
        system_calls = system_call_defaults;
        release_file_sink_folder();
        CloseHandle(hold);
        scratch_test::TearDown();
    }

    std::wstring folder;
    HANDLE hold = INVALID_HANDLE_VALUE;
};

} // namespace

// Entries at the top, two levels down, in a directory left and come back
// to, and in a directory whose name differs only in case from one made
// before, which is the same directory.
TEST_F(file_sink_test, entries_land_by_their_names_and_the_held_directory_goes_after_release)
{
    const struct {
        std::wstring name;
        std::string content;
        std::wstring lands_at;
    } entries[] = {
        {L"top.dll", "top", L"top.dll"},
        {L"a\\x.txt", "ax", L"a\\x.txt"},
        {L"a\\b\\y.txt", "aby", L"a\\b\\y.txt"},
        {L"c\\z.txt", "cz", L"c\\z.txt"},
        {L"a\\w.txt", "aw", L"a\\w.txt"},
        {L"A\\B\\v.txt", "ABv", L"a\\b\\v.txt"},
    };
    for (const auto &e : entries)
        EXPECT_TRUE(write_through_sink(folder + L"\\" + e.name, e.content)) << narrow_text(e.name);

    for (const auto &e : entries)
        EXPECT_EQ(read_whole(folder + L"\\" + e.lands_at), e.content) << narrow_text(e.lands_at);
    EXPECT_EQ(full_path_opens, 0) << "an entry below the held folder was opened by its full path";
    // The last entry's directory is still held: it cannot be moved out from
    // under the files the sink would make in it.
    EXPECT_FALSE(MoveFileW((folder + L"\\A\\B").c_str(), (folder + L"\\moved").c_str()));
    release_file_sink_folder();
    EXPECT_TRUE(MoveFileW((folder + L"\\A\\B").c_str(), (folder + L"\\moved").c_str())) << GetLastError();
    EXPECT_TRUE(DeleteFileW((folder + L"\\moved\\y.txt").c_str()));
    EXPECT_TRUE(DeleteFileW((folder + L"\\moved\\v.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryW((folder + L"\\moved").c_str())) << "still held after the release";
}

// A name whose place is taken cannot be opened, and the sink goes on with
// the next file; a path beside the held folder that begins with its name
// is not below it, and is made by its full path, as is a long one below it.
TEST_F(file_sink_test, taken_places_fail_and_paths_beside_the_folder_go_by_full_path)
{
    make_directory(L"run\\dir.txt");
    make_file(L"run\\file", "x");
    const struct {
        const char *what;
        std::wstring path;
        bool opened;
        std::wstring watched; // where opens by full path are counted
        int full_path_opens;
    } cases[] = {
        {"a directory where the file goes", folder + L"\\dir.txt", false, folder, 0},
        {"a file where a directory goes", folder + L"\\file\\x.txt", false, folder, 0},
        {"a file two levels below the file", folder + L"\\file\\d\\x.txt", false, folder, 0},
        {"then a free name", folder + L"\\d\\free.txt", true, folder, 0},
        {"beside the folder, its name as a prefix", folder + L"-beside\\x.txt", true, folder + L"-beside", 1},
        {"below the folder, as long as a long path (its directory made by full path too)",
         folder + L"\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b'), true, folder, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        full_path_opens = 0;
        watched_folder = c.watched;
        bool opened = write_through_sink(c.path, "");
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(path_exists(c.path) && !is_directory(c.path), c.opened);
        EXPECT_EQ(full_path_opens, c.full_path_opens);
    }
    EXPECT_EQ(read_whole(folder + L"\\file"), "x");
}
