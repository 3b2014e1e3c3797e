// The file sink below a held folder: every entry lands where its name says,
// with no open by full path below the folder, the directory the sink holds
// cannot be renamed away meanwhile and can be removed once released, a name
// whose place is taken cannot be opened, and a path beside the folder or a
// long one goes by its full path as before.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "payload/directories.h"
#include "payload/extraction.h"
#include "payload/file_sink.h"
#include "payload/payload_format.h"
#include "payload_builder.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

using namespace payload_builder;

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
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return "(missing)";
    std::string text(64, '\0');
    DWORD got = 0;
    ReadFile(file, &text[0], (DWORD)text.size(), &got, NULL);
    CloseHandle(file);
    text.resize(got);
    return text;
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
        std::u16string name;
        std::string content;
        std::wstring lands_at;
    } entries[] = {
        {u"top.dll", "top", L"top.dll"},
        {u"a\\x.txt", "ax", L"a\\x.txt"},
        {u"a\\b\\y.txt", "aby", L"a\\b\\y.txt"},
        {u"c\\z.txt", "cz", L"c\\z.txt"},
        {u"a\\w.txt", "aw", L"a\\w.txt"},
        {u"A\\B\\v.txt", "ABv", L"a\\b\\v.txt"},
    };
    bytes records;
    std::string content;
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; i++) {
        bool last = i + 1 == sizeof entries / sizeof entries[0];
        bytes one = record(last ? (uint32_t)PAYLOAD_FLAG_LAST_ENTRY : 0u, entries[i].content.size(), entries[i].name);
        records.insert(records.end(), one.begin(), one.end());
        content += entries[i].content;
    }
    bytes payload = block(records, raw_zstd_frame(content));
    payload_index index;
    open_payload(payload.data(), payload.size(), &index);
    long stop = 0;
    extract_payload(&index, folder.c_str(), &file_sink, &stop);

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
        bool opened = file_sink.open_file(file_sink.context, c.path.c_str());
        file_sink.close_file(file_sink.context);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(path_exists(c.path) && !is_directory(c.path), c.opened);
        EXPECT_EQ(full_path_opens, c.full_path_opens);
    }
    EXPECT_EQ(read_whole(folder + L"\\file"), "x");
}
