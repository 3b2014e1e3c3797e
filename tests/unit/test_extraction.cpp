// The payload walk with the launcher's own file sink, decoded on the walk's
// own thread and on the launcher's decoding thread: entries written with
// their directories, short writes continued, content that runs over many
// output buffers, a write that stores nothing refused with its code, and a
// walk that is told to stop writing nothing. WriteFile is answered through
// the system-call table where a case needs a platform that behaves
// otherwise.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/failure_table.h"
#include "payload/decode_thread.h"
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

    void walk(const bytes &payload, const walk_threads *threads, long stop = 0)
    {
        payload_index index;
        open_payload(payload.data(), payload.size(), &index);
        extract_payload(&index, root().c_str(), &file_sink, &stop, threads);
    }
};

// The launcher's decoding thread for a payload of any size.
walk_threads any_size_thread(void)
{
    walk_threads threads = decode_thread;
    threads.from_bytes = 0;
    return threads;
}
const walk_threads decoding_thread = any_size_thread();

const struct {
    const char *label;
    const walk_threads *threads;
} decode_ways[] = {
    {"decoded on the walk's thread", NULL},
    {"decoded on a thread of its own", &decoding_thread},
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
    for (const auto &way : decode_ways)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(way.label) + ", " + c.label);
            store_limit = c.store_limit;
            write_requests.clear();
            system_calls.WriteFile = limited_write;
            walk(two_entry_block(), way.threads);
            system_calls = system_call_defaults;
            EXPECT_EQ(read_whole(path(L"first.txt")), "hello");
            EXPECT_EQ(read_whole(path(L"sub\\second.txt")), "abc");
            EXPECT_EQ(write_requests, c.requests);
        }
}

// Sizes that end inside, at and across the 128 KiB output buffers and the
// 32 KiB pieces, over more content than the decoding thread's ring holds:
// every file whole, every write one whole piece or an entry's last rest.
TEST_F(extraction_test, content_over_many_output_buffers_is_written_in_whole_pieces)
{
    const uint32_t sizes[] = {1, 200000, 32769, 131072, 700000, 262143, 5};
    std::string content;
    std::vector<DWORD> expected_requests;
    for (uint32_t size : sizes) {
        for (uint32_t i = 0; i < size; i++)
            content.push_back((char)((content.size() * 2654435761u) >> 13));
        for (uint32_t rest = size; rest != 0; rest -= rest < 32768 ? rest : 32768)
            expected_requests.push_back(rest < 32768 ? rest : 32768);
    }
    bytes index;
    for (size_t i = 0; i < ARRAYSIZE(sizes); i++) {
        std::u16string name = u"f" + std::u16string(1, (char16_t)(u'0' + i));
        bytes one = record(i + 1 == ARRAYSIZE(sizes) ? (uint32_t)PAYLOAD_FLAG_LAST_ENTRY : 0u, sizes[i], name);
        index.insert(index.end(), one.begin(), one.end());
    }
    const bytes payload = block(index, raw_zstd_frame_of_blocks(content));
    for (const auto &way : decode_ways) {
        SCOPED_TRACE(way.label);
        store_limit = 1u << 20;
        write_requests.clear();
        system_calls.WriteFile = limited_write;
        walk(payload, way.threads);
        system_calls = system_call_defaults;
        EXPECT_EQ(write_requests, expected_requests);
        size_t at = 0;
        for (size_t i = 0; i < ARRAYSIZE(sizes); i++) {
            std::wstring name = L"f" + std::wstring(1, (wchar_t)(L'0' + i));
            HANDLE file = CreateFileW(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << i;
            std::string text(sizes[i] + 1, '\0');
            DWORD got = 0;
            ReadFile(file, &text[0], (DWORD)text.size(), &got, NULL);
            CloseHandle(file);
            text.resize(got);
            EXPECT_TRUE(text == content.substr(at, sizes[i])) << "file " << i << " differs";
            at += sizes[i];
        }
    }
}

TEST_F(extraction_test, write_that_stores_nothing_is_the_unpack_failure)
{
    for (const auto &way : decode_ways) {
        SCOPED_TRACE(way.label);
        EXPECT_EXIT(
            {
                keep_only_stderr();
                store_limit = 0;
                system_calls.WriteFile = limited_write;
                walk(two_entry_block(), way.threads);
            },
            ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE),
            exactly(os_error_line(failure_table[FAILURE_UNPACK].text, ERROR_WRITE_FAULT)));
    }
}

TEST_F(extraction_test, walk_told_to_stop_writes_nothing)
{
    for (const auto &way : decode_ways) {
        SCOPED_TRACE(way.label);
        walk(two_entry_block(), way.threads, 1);
        EXPECT_FALSE(path_exists(path(L"first.txt")));
        EXPECT_FALSE(path_exists(path(L"sub")));
    }
}
