// The payload reader on crafted blocks: the header test against the block's
// capacity, and the index records with their flags, names and second strings.
// Refusals must end the process with the header message on standard output.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/failure_table.h"
#include "payload/payload_format.h"
#include "payload_builder.h"
#include "unit_support.h"

namespace {

using namespace payload_builder;

// The failure text with one newline, held as the whole of what a refusing process may print: the
// death tests compare against it with exactly(), so extra output would fail them as well.
const std::string header_message = std::string(failure_table[FAILURE_PAYLOAD_HEADER].text) + "\n";

// The recipe for one block. Index and stream are kept apart from the two header lengths so that a
// test can announce lengths that do not match the bytes really present.
struct block_layout {
    std::vector<unsigned char> index;
    std::vector<unsigned char> stream;
    // Header fields; by default the lengths of the parts above.
    bool explicit_lengths = false;
    // This and stream_length are read by build() only when explicit_lengths is true; otherwise
    // they are ignored.
    uint64_t index_length = 0;
    uint64_t stream_length = 0;
    // Bytes after the stream that still belong to the block.
    size_t tail = 0;
};

// The block, placed at an odd address so that no field is aligned.
struct placed_block {
    // Holds one filler byte and then the block. Pointers that open_payload stores in a
    // payload_index lead into this buffer, so the placed_block must outlive the index and must not
    // be changed meanwhile.
    std::vector<unsigned char> storage;
    const unsigned char *start() const { return storage.data() + 1; }
    // Leaves out the filler byte, so start() and size() together describe the block alone.
    uint64_t size() const { return storage.size() - 1; }
};

placed_block build(const block_layout &layout)
{
    placed_block block;
    // This filler shifts everything after it by one. It has to be pushed first, because start()
    // skips exactly one byte.
    block.storage.push_back(0xEE);
    // The header is two 64-bit lengths, index first and then stream, 16 bytes in all. The parts
    // follow in the same order with no padding between them.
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

// Rebuilds the name from its bytes, two at a time in little-endian order. The name lies in an
// unaligned block, so it is not read through a char16_t pointer. name_units does not count the
// closing NUL.
std::u16string entry_name(const payload_entry &entry)
{
    const std::string_view units((const char *)entry.name, 2 * (size_t)entry.name_units);
    std::u16string name;
    for (uint32_t k = 0; k < entry.name_units; k++)
        name += (char16_t)little_endian::read(units, 2 * (size_t)k, 2);
    return name;
}

// Reads entries as the walk does: until one holds the last-entry flag.
payload_index read_all_entries(const placed_block &block)
{
    // Returned by value, but its pointers still lead into the caller's block, not into anything
    // local. With no last-entry flag in the index, the loop ends only because read_payload_entry
    // refuses at the end of the index and ends the process.
    payload_index index;
    open_payload(block.start(), block.size(), &index);
    payload_entry entry;
    do
        read_payload_entry(&index, &entry);
    while (!(entry.flags & PAYLOAD_FLAG_LAST_ENTRY));
    return index;
}

// The longest name the reader takes: 4095 units and the NUL make 4096. The next constant is one
// unit longer, so its NUL would be the 4097th unit and the reader refuses it.
const std::u16string long_name(4095, u'n');
const std::u16string too_long_name(4096, u'n');
// A named object, as is second_text, because record() takes the second string by address, and
// leaving that argument out means a record without one.
const std::u16string empty_text;
const std::u16string second_text = u"ignored";

} // namespace

// The capacity is the block size less the 16 header bytes, so 64 gives 48. Both lengths together
// may reach it exactly, as 40 + 8 does, and may also leave bytes over, as 10 + 10 does.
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
        // Index and stream stay empty here, so the tail supplies the whole body as zeros: 64 - 16
        // = 48 bytes, which brings block.size() back to 64.
        layout.tail = c.block_size - PAYLOAD_HEADER_BYTES;
        placed_block block = build(layout);
        payload_index index;
        open_payload(block.start(), block.size(), &index);
        EXPECT_EQ(index.index_cursor, block.start() + PAYLOAD_HEADER_BYTES);
        EXPECT_EQ(index.index_end, block.start() + PAYLOAD_HEADER_BYTES + c.index_length);
        // The stream begins where the index ends, even when bytes are left over in the block.
        EXPECT_EQ(index.stream_start, index.index_end);
        EXPECT_EQ(index.stream_length, c.stream_length);
        // The cursor starts at the beginning of the index, so only an index of length zero is at
        // its end before anything has been read.
        EXPECT_EQ(payload_index_at_end(&index), c.index_length == 0);
    }
}

// The large values defeat careless arithmetic. With an index length of 2^64 - 1, 48 minus it wraps
// to 49, and a stream of 1 would seem to fit. With 8 and 2^64 - 4, the sum wraps to 4, which is
// below 48. In a block of 12 bytes, 12 - 16 would wrap to a huge capacity.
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
        // Without this choice the 12-byte case would wrap to an enormous tail. build() writes a
        // full 16-byte header even then.
        layout.tail = c.block_size >= PAYLOAD_HEADER_BYTES ? c.block_size - PAYLOAD_HEADER_BYTES : 0;
        placed_block block = build(layout);
        // Passed in place of block.size(), which would be 16 for the short block; the reader has
        // to be told 12 to meet a block smaller than its header.
        uint64_t size = c.block_size;
        // The statement runs in a child process, since a refusal ends the process it happens in.
        // If open_payload returned, the child would not exit by itself and the expectation would
        // fail.
        EXPECT_EXIT(
            {
                keep_only_stdout();
                payload_index index;
                open_payload(block.start(), size, &index);
            },
            ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE), exactly(header_message));
    }
}

// Bits 1, 2 and 4 are the known flags, and of these only 2 changes what follows in the record: a
// second string after the name. Flags are handed back unchanged, so 5 is read as 5 and not as 4.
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
        // Some stream bytes after the index make the index end differ from the block end, so the
        // two cannot be confused unnoticed.
        layout.stream = {0x28, 0xB5, 0x2F, 0xFD};
        placed_block block = build(layout);
        payload_index index;
        open_payload(block.start(), block.size(), &index);
        // The second string is not handed out, so only the position of what follows proves it was
        // skipped. The record for "first" takes 12 bytes of flags and size, 12 for the name with
        // its NUL and 16 for "ignored" with its own, so "next" must be read from byte 40, not 24.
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
    // The record is 12 + 4 = 16 bytes and the index 17. Reading stops at the last-entry flag with
    // one byte left, which read_payload_entry does not refuse; callers must ask
    // payload_index_at_end. check_payload_names does refuse an index that goes on with another
    // record after the last entry.
    layout.index = joined({record(4, 1, u"a"), {0}});
    placed_block block = build(layout);
    payload_index index = read_all_entries(block);
    EXPECT_FALSE(payload_index_at_end(&index));
}

TEST(payload_index, malformed_records_are_refused)
{
    // Written by hand as flags, size and name, the order record() uses. The name has 4096 units,
    // so no NUL appears within the limit.
    std::vector<unsigned char> no_nul_in_4096;
    put_u32(no_nul_in_4096, 4);
    put_u64(no_nul_in_4096, 1);
    put_units(no_nul_in_4096, too_long_name);

    // The false leaves out the NUL, so the index ends after 12 + 6 = 18 bytes, right behind the
    // "c".
    std::vector<unsigned char> name_running_to_the_end;
    put_u32(name_running_to_the_end, 4);
    put_u64(name_running_to_the_end, 1);
    put_units(name_running_to_the_end, u"abc", false);

    // The flags announce a second string, but record() is given none; the units added next take
    // its place and lack their NUL.
    std::vector<unsigned char> second_running_to_the_end = record(6, 1, u"abc");
    put_units(second_running_to_the_end, u"def", false);

    const struct {
        const char *label;
        // Each broken index is refused with the same message, so a case must be wrong in one
        // respect only. The shortest ones hold 11 bytes, one less than the 12 of flags and size
        // that open a record.
        std::vector<unsigned char> index;
        // Put directly behind the index. In the straddling case the index gives the first zero
        // byte of a NUL and the stream the second, so a reader that bounds only the start of a
        // unit would accept it.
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

// The rule for an entry's name, in the units the index holds.
TEST(payload_name_rule, keeps_every_name_inside_the_run_folder)
{
    // The rule works on each part between backslashes. "..a" passes because only a part that is
    // exactly "." or ".." counts as such, and ".. " is reported for its trailing blank. Device
    // names are matched without regard to case, extension or blanks before the dot: "lpt1 .log" is
    // refused, while "COM10" is not a device. Superscript one counts as a digit after "com"; the
    // acute accent does not.
    const struct {
        std::u16string name;
        name_problem problem;
    } cases[] = {
        {u"a", NAME_OK},
        {u"a\\b.txt", NAME_OK},
        {u"dir\\sub\\x.dll", NAME_OK},
        {u"d\u00e9j\u00e0\\\u65e5\u672c.txt", NAME_OK},
        {u"..a\\b..c", NAME_OK},
        {u"console.txt", NAME_OK},
        {u"..\\x.txt", NAME_DOT_OR_DOTDOT},
        {u"a\\..\\b", NAME_DOT_OR_DOTDOT},
        {u".\\a", NAME_DOT_OR_DOTDOT},
        {u"\\x", NAME_EMPTY},
        {u"a\\\\b", NAME_EMPTY},
        {u"a\\", NAME_EMPTY},
        {u"C:x", NAME_COLON},
        {u"C:\\x", NAME_COLON},
        {u"a:stream", NAME_COLON},
        {u"a/b", NAME_SLASH},
        {u"CON", NAME_RESERVED_DEVICE},
        {u"dir\\aux.txt", NAME_RESERVED_DEVICE},
        {u"lpt1 .log", NAME_RESERVED_DEVICE},
        {u"COM0", NAME_RESERVED_DEVICE},
        {u"com\u00b9.txt", NAME_RESERVED_DEVICE},
        {u"a\\CONOUT$", NAME_RESERVED_DEVICE},
        {u"conin$.log", NAME_RESERVED_DEVICE},
        {u"COM10", NAME_OK},
        {u"com\u00b4", NAME_OK},
        {u"CONIN", NAME_OK},
        {u"conout$x", NAME_OK},
        {u"x.", NAME_TRAILING_DOT_OR_BLANK},
        {u".. ", NAME_TRAILING_DOT_OR_BLANK},
        {u"a\\b?", NAME_FORBIDDEN_CHARACTER},
        {u"tab\there", NAME_CONTROL_CHARACTER},
    };
    for (const auto &c : cases) {
        // The failure label is plain ASCII: each unit from 0x80 up is shown as a question mark.
        std::string label;
        for (char16_t unit : c.name)
            label += unit < 0x80 ? (char)unit : '?';
        EXPECT_EQ(payload_name_problem(c.name.data(), c.name.size()), c.problem) << label;
    }
}

// The pass before anything is made: every record read as the walk reads
// them, a name that leaves the folder refused whatever the record's flags
// and wherever it stands.
TEST(payload_names, a_well_formed_index_passes)
{
    // An index with no bytes passes although it has no last entry; as soon as there is one record,
    // a last entry is required. The final record here has flags 5, ignored and last together.
    const std::vector<unsigned char> indexes[] = {
        {},
        record(PAYLOAD_FLAG_LAST_ENTRY, 1, u"app.dll"),
        joined({record(0, 1, u"app.dll"), record(PAYLOAD_FLAG_IGNORED, 2, u"lib\\d\u00e9j\u00e0.txt"),
                record(PAYLOAD_FLAG_SECOND_STRING, 3, u"x", &second_text), record(5, 0, u"data\\y")}),
    };
    // A child that merely returned would fail the expectation, so it calls exit(0) after the
    // check. Code 0 with empty output can then only mean that nothing was refused.
    for (const auto &index_bytes : indexes) {
        block_layout layout;
        layout.index = index_bytes;
        placed_block block = build(layout);
        // Returns, where a refusal would end the process with the header error.
        EXPECT_EXIT(
            {
                keep_only_stdout();
                payload_index index;
                open_payload(block.start(), block.size(), &index);
                check_payload_names(&index);
                exit(0);
            },
            ::testing::ExitedWithCode(0), exactly(""));
    }
}

TEST(payload_names, a_name_that_leaves_the_folder_or_a_broken_index_is_refused)
{
    // Carries no last-entry flag, so the pass has to go on to the record behind it, where the
    // fault of the case lies.
    const std::vector<unsigned char> good = record(0, 1, u"app.dll");
    const struct {
        const char *label;
        std::vector<unsigned char> index;
    } cases[] = {
        {"first entry, the library", record(PAYLOAD_FLAG_LAST_ENTRY, 1, u"..\\ro.dll")},
        {"middle entry", joined({good, record(0, 1, u"C:x.txt"), record(PAYLOAD_FLAG_LAST_ENTRY, 1, u"b")})},
        {"ignored entry", joined({good, record(PAYLOAD_FLAG_IGNORED | PAYLOAD_FLAG_LAST_ENTRY, 1, u"\\abs.txt")})},
        {"entry with a second string",
         joined({good, record(PAYLOAD_FLAG_SECOND_STRING | PAYLOAD_FLAG_LAST_ENTRY, 1, u"a:s", &second_text)})},
        {"device name far down", joined({good, record(PAYLOAD_FLAG_LAST_ENTRY, 1, u"a\\b\\c\\aux.txt")})},
        // The walk would meet these only after writing the entries before.
        {"record after the last entry", joined({record(PAYLOAD_FLAG_LAST_ENTRY, 1, u"a"), record(0, 1, u"b")})},
        {"no last entry", joined({good, record(0, 1, u"b")})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        block_layout layout;
        layout.index = c.index;
        // The header lengths are the real ones, so open_payload accepts the block and the refusal
        // has to come from check_payload_names.
        placed_block block = build(layout);
        EXPECT_EXIT(
            {
                keep_only_stdout();
                payload_index index;
                open_payload(block.start(), block.size(), &index);
                check_payload_names(&index);
            },
            ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE), exactly(header_message));
    }
}

// Cost: the pass reads the index once more, in place; over 30,000 entries
// that is a few milliseconds. The bound is what must not happen: a pass that
// grows with the square of the entries.
TEST(payload_names, thirty_thousand_entries_are_one_linear_pass)
{
    std::vector<unsigned char> index_bytes;
    // Each name has 43 units, so a record takes 12 + 88 = 100 bytes and the index 3,000,000. The
    // letters repeat after 26 * 7 = 182 entries, so the pass also meets many equal names and must
    // let them through.
    for (int i = 0; i < 30000; i++) {
        std::u16string name = u"data\\folder_" + std::u16string(1, (char16_t)(u'a' + i % 26)) + u"\\file_" +
                              std::u16string(20, (char16_t)(u'a' + i % 7)) + u".txt";
        // Only the final record may carry the flag: without it, or with it any earlier, the index
        // would be refused.
        std::vector<unsigned char> one = record(i == 29999 ? (uint32_t)PAYLOAD_FLAG_LAST_ENTRY : 0u, 1, name);
        index_bytes.insert(index_bytes.end(), one.begin(), one.end());
    }
    block_layout layout;
    layout.index = index_bytes;
    placed_block block = build(layout);
    payload_index index;
    open_payload(block.start(), block.size(), &index);
    // Started after the index is built, so that only the pass is timed. It runs in the test
    // process itself, where a refusal would end the whole run instead of failing one test.
    ULONGLONG started = GetTickCount64();
    check_payload_names(&index);
    // In milliseconds. The wide margin keeps a slow or busy machine from failing the test.
    EXPECT_LT(GetTickCount64() - started, 5000u);
}
