// The payload reader on crafted blocks: the header test against the block's
// capacity, and the index records with their flags, names and second strings.
// Refusals must end the process with the header message on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/failure_table.h"
#include "payload/payload_format.h"
#include "payload_builder.h"
#include "unit_support.h"

namespace {

using namespace payload_builder;

const std::string header_message = std::string(failure_table[FAILURE_PAYLOAD_HEADER].text) + "\n";

struct block_layout {
    std::vector<unsigned char> index;
    std::vector<unsigned char> stream;
    // Header fields; by default the lengths of the parts above.
    bool explicit_lengths = false;
    uint64_t index_length = 0;
    uint64_t stream_length = 0;
    // Bytes after the stream that still belong to the block.
    size_t tail = 0;
};

// The block, placed at an odd address so that no field is aligned.
struct placed_block {
    std::vector<unsigned char> storage;
    const unsigned char *start() const { return storage.data() + 1; }
    uint64_t size() const { return storage.size() - 1; }
};

placed_block build(const block_layout &layout)
{
    placed_block block;
    block.storage.push_back(0xEE);
    put_u64(block.storage, layout.explicit_lengths ? layout.index_length : layout.index.size());
    put_u64(block.storage, layout.explicit_lengths ? layout.stream_length : layout.stream.size());
    block.storage.insert(block.storage.end(), layout.index.begin(), layout.index.end());
    block.storage.insert(block.storage.end(), layout.stream.begin(), layout.stream.end());
    block.storage.insert(block.storage.end(), layout.tail, 0);
    return block;
}

struct expected_entry {
    uint32_t flags;
    uint64_t size;
    std::u16string name;
    bool has_second_string;
};

std::u16string entry_name(const payload_entry &entry)
{
    std::u16string name;
    for (uint32_t k = 0; k < entry.name_units; k++)
        name += (char16_t)(entry.name[2 * k] | (entry.name[2 * k + 1] << 8));
    return name;
}

// Reads entries as the walk does: until one holds the last-entry flag.
payload_index read_all_entries(const placed_block &block)
{
    payload_index index;
    open_payload(block.start(), block.size(), &index);
    payload_entry entry;
    do
        read_payload_entry(&index, &entry);
    while (!(entry.flags & PAYLOAD_FLAG_LAST_ENTRY));
    return index;
}

const std::u16string long_name(4095, u'n');
const std::u16string too_long_name(4096, u'n');
const std::u16string empty_text;
const std::u16string second_text = u"ignored";

} // namespace

TEST(payload_header, lengths_within_the_capacity_are_accepted)
{
    const struct {
        const char *label;
        uint64_t block_size;
        uint64_t index_length;
        uint64_t stream_length;
    } cases[] = {
        {"header alone", 16, 0, 0},
        {"empty index, stream filling the capacity", 64, 0, 48},
        {"index filling the capacity, no stream", 64, 48, 0},
        {"index and stream filling it together", 64, 40, 8},
        {"room left after both", 64, 10, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        block_layout layout;
        layout.explicit_lengths = true;
        layout.index_length = c.index_length;
        layout.stream_length = c.stream_length;
        layout.tail = c.block_size - PAYLOAD_HEADER_BYTES;
        placed_block block = build(layout);
        payload_index index;
        open_payload(block.start(), block.size(), &index);
        EXPECT_EQ(index.index_cursor, block.start() + PAYLOAD_HEADER_BYTES);
        EXPECT_EQ(index.index_end, block.start() + PAYLOAD_HEADER_BYTES + c.index_length);
        EXPECT_EQ(index.stream_start, index.index_end);
        EXPECT_EQ(index.stream_length, c.stream_length);
        EXPECT_EQ(payload_index_at_end(&index), c.index_length == 0);
    }
}

TEST(payload_header, lengths_past_the_capacity_are_refused)
{
    const struct {
        const char *label;
        uint64_t block_size;
        uint64_t index_length;
        uint64_t stream_length;
    } cases[] = {
        {"index one past the capacity", 64, 49, 0},
        {"stream one past what the index leaves", 64, 40, 9},
        {"stream one past an empty index", 64, 0, 49},
        {"index length that would wrap the subtraction", 64, ~0ull, 1},
        {"stream length that would wrap an addition", 64, 8, ~0ull - 3},
        {"block shorter than its header", 12, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        block_layout layout;
        layout.explicit_lengths = true;
        layout.index_length = c.index_length;
        layout.stream_length = c.stream_length;
        layout.tail = c.block_size >= PAYLOAD_HEADER_BYTES ? c.block_size - PAYLOAD_HEADER_BYTES : 0;
        placed_block block = build(layout);
        uint64_t size = c.block_size;
        EXPECT_EXIT(
            {
                keep_only_stdout();
                payload_index index;
                open_payload(block.start(), size, &index);
            },
            ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE), exactly(header_message));
    }
}

TEST(payload_index, records_are_read_field_by_field)
{
    const struct {
        const char *label;
        std::vector<unsigned char> index;
        std::vector<expected_entry> entries;
    } cases[] = {
        {"one last entry",
         record(4, 0x1122334455667788ull, u"app.dll"),
         {{4, 0x1122334455667788ull, u"app.dll", false}}},
        {"flags 1 read like 0, flags 5 like 4",
         joined({record(1, 3, u"lib\\a.dat"), record(5, 0, u"b")}),
         {{1, 3, u"lib\\a.dat", false}, {5, 0, u"b", false}}},
        {"second string stepped over",
         joined({record(2, 7, u"first", &second_text), record(6, 9, u"next", &second_text)}),
         {{2, 7, u"first", true}, {6, 9, u"next", true}}},
        {"all three known flags", record(7, 1, u"x", &second_text), {{7, 1, u"x", true}}},
        {"name of 4095 units", record(4, 5, long_name), {{4, 5, long_name, false}}},
        {"second string of 4095 units", record(6, 5, u"n", &long_name), {{6, 5, u"n", true}}},
        {"non-ASCII name units", record(4, 2, u"d\u00e9j\u00e0\\\u65e5\u672c"), {{4, 2, u"d\u00e9j\u00e0\\\u65e5\u672c", false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        block_layout layout;
        layout.index = c.index;
        layout.stream = {0x28, 0xB5, 0x2F, 0xFD};
        placed_block block = build(layout);
        payload_index index;
        open_payload(block.start(), block.size(), &index);
        for (const expected_entry &expected : c.entries) {
            payload_entry entry;
            read_payload_entry(&index, &entry);
            EXPECT_EQ(entry.flags, expected.flags);
            EXPECT_EQ(entry.size, expected.size);
            EXPECT_EQ(entry.name_units, expected.name.size());
            EXPECT_TRUE(entry_name(entry) == expected.name);
            EXPECT_EQ(entry.has_second_string, expected.has_second_string);
        }
        EXPECT_TRUE(payload_index_at_end(&index));
        EXPECT_EQ(index.stream_start, block.start() + PAYLOAD_HEADER_BYTES + c.index.size());
    }
}

TEST(payload_index, bytes_after_the_last_entry_leave_the_cursor_short_of_the_end)
{
    block_layout layout;
    layout.index = joined({record(4, 1, u"a"), {0}});
    placed_block block = build(layout);
    payload_index index = read_all_entries(block);
    EXPECT_FALSE(payload_index_at_end(&index));
}

TEST(payload_index, malformed_records_are_refused)
{
    std::vector<unsigned char> no_nul_in_4096;
    put_u32(no_nul_in_4096, 4);
    put_u64(no_nul_in_4096, 1);
    put_units(no_nul_in_4096, too_long_name);

    std::vector<unsigned char> name_running_to_the_end;
    put_u32(name_running_to_the_end, 4);
    put_u64(name_running_to_the_end, 1);
    put_units(name_running_to_the_end, u"abc", false);

    std::vector<unsigned char> second_running_to_the_end = record(6, 1, u"abc");
    put_units(second_running_to_the_end, u"def", false);

    const struct {
        const char *label;
        std::vector<unsigned char> index;
        std::vector<unsigned char> stream;
    } cases[] = {
        {"index of 11 bytes", std::vector<unsigned char>(11, 0), {}},
        {"no entry with the last-entry flag", joined({record(0, 1, u"a"), record(1, 1, u"b")}), {}},
        // Followed by a good last entry, so that only the flags can refuse it.
        {"flags 8", joined({record(8, 1, u"a"), record(4, 1, u"b")}), {}},
        {"flags 12", record(12, 1, u"a"), {}},
        {"flags with the top bit", record(0x80000004u, 1, u"a"), {}},
        {"empty name", record(4, 1, empty_text), {}},
        {"no NUL among the first 4096 units", no_nul_in_4096, {}},
        // The stream right after the index begins with zero bytes that a
        // reader must not take for the name's NUL.
        {"name's NUL would lie past the index end", name_running_to_the_end, {0, 0, 0, 0}},
        {"NUL straddling the index end", joined({name_running_to_the_end, {0}}), {0, 0, 0}},
        {"empty second string", record(6, 1, u"a", &empty_text), {}},
        {"second string of 4096 units", record(6, 1, u"a", &too_long_name), {}},
        {"second string's NUL past the index end", second_running_to_the_end, {0, 0}},
        {"second record shorter than 12 bytes", joined({record(0, 1, u"a"), std::vector<unsigned char>(11, 4)}), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        block_layout layout;
        layout.index = c.index;
        layout.stream = c.stream;
        placed_block block = build(layout);
        EXPECT_EXIT(
            {
                keep_only_stdout();
                read_all_entries(block);
            },
            ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE), exactly(header_message));
    }
}
