// The payload walk with the launcher's own file sink: entries written with
// their directories, short writes continued, a write that stores nothing
// refused with its code, and a walk that is told to stop writing nothing.
// WriteFile is answered through the system-call table where a case needs a
// platform that behaves otherwise.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/failure_table.h"
#include "payload/extraction.h"
#include "payload/file_sink.h"
#include "payload/payload_format.h"
#include "payload_builder.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

using namespace payload_builder;

// Two entries, one a level down, over one raw frame of their contents.
bytes two_entry_block(void)
{
    return block(joined({record(0, 5, u"first.txt"), record(PAYLOAD_FLAG_LAST_ENTRY, 3, u"sub\\second.txt")}),
                 raw_zstd_frame("helloabc"));
}

// WriteFile stores at most `limit` bytes a call (0: none at all, reported
// as success); every count it was handed is recorded.
DWORD store_limit;
std::vector<DWORD> write_requests;

BOOL WINAPI limited_write(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped)
{
    write_requests.push_back(count);
    if (store_limit == 0) {
        *written = 0;
        return TRUE;
    }
    return system_call_defaults.WriteFile(file, bytes, count < store_limit ? count : store_limit, written, overlapped);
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

class extraction_test : public scratch_test {
protected:
    void TearDown() override
    {
        system_calls = system_call_defaults;
        scratch_test::TearDown();
    }

    void walk(const bytes &payload, long stop = 0)
    {
        payload_index index;
        open_payload(payload.data(), payload.size(), &index);
        extract_payload(&index, root().c_str(), &file_sink, &stop);
    }
};

} // namespace

TEST_F(extraction_test, entries_are_written_with_their_directories_also_in_short_writes)
{
    const struct {
        const char *label;
        DWORD store_limit;
        std::vector<DWORD> requests;
    } cases[] = {
        {"whole writes", 1u << 20, {5, 3}},
        {"two bytes a call, the rest written again", 2, {5, 3, 1, 3, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        store_limit = c.store_limit;
        write_requests.clear();
        system_calls.WriteFile = limited_write;
        walk(two_entry_block());
        system_calls = system_call_defaults;
        EXPECT_EQ(read_whole(path(L"first.txt")), "hello");
        EXPECT_EQ(read_whole(path(L"sub\\second.txt")), "abc");
        EXPECT_EQ(write_requests, c.requests);
    }
}

TEST_F(extraction_test, write_that_stores_nothing_is_the_unpack_failure)
{
    EXPECT_EXIT(
        {
            keep_only_stderr();
            store_limit = 0;
            system_calls.WriteFile = limited_write;
            walk(two_entry_block());
        },
        ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE),
        exactly(os_error_line(failure_table[FAILURE_UNPACK].text, ERROR_WRITE_FAULT)));
}

TEST_F(extraction_test, walk_told_to_stop_writes_nothing)
{
    walk(two_entry_block(), 1);
    EXPECT_FALSE(path_exists(path(L"first.txt")));
    EXPECT_FALSE(path_exists(path(L"sub")));
}
