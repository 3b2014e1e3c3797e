// The payload block's rules, seen from outside: crafted blocks embedded into
// real launchers and run under Wine. Each case either runs the probe library
// or ends with the header error (a stream that goes on past its content with
// the decode error), and leaves nothing either way: a refusal met after the
// run's folder was made removes the folder with what the walk wrote.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>

#include "tests/e2e/payload_common.h"
#include "tools/pack/host/text_utf.h"

using namespace support;
using namespace payload_tests;
namespace pl = support::payload;

namespace {

const pl::Entry note{"data\\note.txt", "a note"};

// A well-formed block of the probe and one data file: the base that most
// cases break in one place.
std::string probe_and_note()
{
    return pl::block_of({probe_entry(), note});
}

std::string index_length_at_capacity()
{
    // The whole rest of the block is index: the first record (an empty
    // probe.dll) is written, then the 8 trailer bytes are too short for a
    // record.
    std::string b = pl::block(0, 0, pl::record({0, 0, u"probe.dll"}));
    return pl::with_lengths(b, pl::capacity(b), 0);
}

std::string index_length_past_capacity()
{
    std::string b = index_length_at_capacity();
    return pl::with_lengths(b, pl::capacity(b) + 1, 0);
}

std::string index_length_maximum()
{
    return pl::with_lengths(probe_and_note(), std::numeric_limits<uint64_t>::max(), 0);
}

std::string stream_length_at_capacity()
{
    // The stream takes in the zero fill and the trailer too: bytes after the
    // frame's end.
    std::string b = probe_and_note();
    uint64_t index = pl::index_length_of(b);
    return pl::with_lengths(b, index, pl::capacity(b) - index);
}

std::string stream_length_past_capacity()
{
    std::string b = probe_and_note();
    uint64_t index = pl::index_length_of(b);
    return pl::with_lengths(b, index, pl::capacity(b) - index + 1);
}

std::string lengths_whose_sum_wraps()
{
    // index + stream is 0 modulo 2^64: a header test that adds the two
    // lengths instead of subtracting would let this block through.
    std::string b = probe_and_note();
    uint64_t index = pl::index_length_of(b);
    return pl::with_lengths(b, index, 0 - index);
}

std::string flags_1_on_first_entry() { return pl::block_of({probe_entry(1), note}); }

std::string flags_5_on_last_entry()
{
    return pl::block_of({probe_entry(1)}); // the last-entry flag makes it 5
}

std::string middle_entry_flags(uint32_t flags)
{
    return pl::block_of({probe_entry(), {"data\\bad.txt", "bad", flags}, note});
}

std::string flags_8() { return middle_entry_flags(8); }
std::string flags_16() { return middle_entry_flags(16); }
std::string flags_top_bit() { return middle_entry_flags(0x80000000u); }

std::string name_of_4095_units()
{
    // The reader takes it; the full path with the target folder in front
    // cannot fit into 4096 units.
    return pl::block_of({probe_entry(), {std::string(PAYLOAD_NAME_MAX_TEXT_UNITS, 'n'), "x"}});
}

std::string name_without_nul_in_4096_units()
{
    std::u16string name(PAYLOAD_NAME_MAX_UNITS, u'n'); // the NUL follows as unit 4096
    std::string index = pl::record({0, probe_bytes().size(), u"probe.dll"}) +
                        pl::record({PAYLOAD_FLAG_LAST_ENTRY, 1, name});
    return pl::block(index, pl::compress(probe_bytes() + "x"));
}

std::string name_nul_past_index_end()
{
    // The name's NUL would be the stream's first two bytes, which are zero.
    std::string index = pl::record({PAYLOAD_FLAG_LAST_ENTRY, 0, u"probe.dll", false});
    return pl::block(index.size(), 4, index + std::string(4, '\0'));
}

std::string empty_name()
{
    std::string index = pl::record({0, probe_bytes().size(), u"probe.dll"}) + pl::record({PAYLOAD_FLAG_LAST_ENTRY, 0, u""});
    return pl::block(index, pl::compress(probe_bytes()));
}

std::string record_shorter_than_12_bytes()
{
    // Zeros, so that a reader that took them for a record's start would find
    // flags 0 and read on into the stream, which opens with a skippable frame
    // (magic, size 4, four zero bytes) that looks like a short name to it.
    std::string index = pl::record({0, probe_bytes().size(), u"probe.dll"}) + std::string(11, '\0');
    std::string skippable("\x50\x2A\x4D\x18\x04\0\0\0\0\0\0\0", 12);
    return pl::block(index, skippable + pl::compress(probe_bytes()));
}

std::string no_last_entry_flag()
{
    std::string index = pl::record({0, probe_bytes().size(), u"probe.dll"}) +
                        pl::record({0, note.content.size(), wtf8_to_utf16(note.name)});
    return pl::block(index, pl::compress(probe_bytes() + note.content));
}

std::string byte_after_last_entry()
{
    return pl::block(pl::index_of({probe_entry(), note}) + "\x01", pl::compress(probe_bytes() + note.content));
}

std::string record_after_last_entry()
{
    std::string index = pl::index_of({probe_entry(), note}) + pl::record({PAYLOAD_FLAG_LAST_ENTRY, 5, u"extra.txt"});
    return pl::block(index, pl::compress(probe_bytes() + note.content + "extra"));
}

std::string second_string_on_later_entry()
{
    std::string index = pl::record({0, probe_bytes().size(), u"probe.dll"}) +
                        pl::record({PAYLOAD_FLAG_SECOND_STRING | PAYLOAD_FLAG_LAST_ENTRY, note.content.size(),
                                    wtf8_to_utf16(note.name), true, u"meta"});
    return pl::block(index, pl::compress(probe_bytes() + note.content));
}

std::string second_string_on_first_entry()
{
    std::string index = pl::record({PAYLOAD_FLAG_SECOND_STRING | PAYLOAD_FLAG_LAST_ENTRY, probe_bytes().size(), u"probe.dll",
                                    true, u"meta"});
    return pl::block(index, pl::compress(probe_bytes()));
}

// How a case ends: the probe runs, or the run is refused with the header
// error or, for bytes after the content stream's frame, the decode error.
enum class Ends { runs, header_error, decode_error };

struct FormatCase {
    const char *name;
    std::string (*make)();
    Ends ends;
};

const FormatCase format_cases[] = {
    {"IndexLengthAtCapacity", index_length_at_capacity, Ends::header_error},
    {"IndexLengthPastCapacity", index_length_past_capacity, Ends::header_error},
    {"IndexLengthMaximum", index_length_maximum, Ends::header_error},
    {"StreamLengthAtCapacity", stream_length_at_capacity, Ends::decode_error},
    {"StreamLengthPastCapacity", stream_length_past_capacity, Ends::header_error},
    {"LengthsWhoseSumWraps", lengths_whose_sum_wraps, Ends::header_error},
    {"Flags1LikeFlags0", flags_1_on_first_entry, Ends::runs},
    {"Flags5LikeFlags4", flags_5_on_last_entry, Ends::runs},
    {"Flags8", flags_8, Ends::header_error},
    {"Flags16", flags_16, Ends::header_error},
    {"FlagsTopBit", flags_top_bit, Ends::header_error},
    {"NameOf4095Units", name_of_4095_units, Ends::header_error},
    {"NameWithoutNulIn4096Units", name_without_nul_in_4096_units, Ends::header_error},
    {"NameNulPastIndexEnd", name_nul_past_index_end, Ends::header_error},
    {"EmptyName", empty_name, Ends::header_error},
    {"RecordShorterThan12Bytes", record_shorter_than_12_bytes, Ends::header_error},
    {"NoLastEntryFlag", no_last_entry_flag, Ends::header_error},
    {"ByteAfterLastEntry", byte_after_last_entry, Ends::header_error},
    {"RecordAfterLastEntry", record_after_last_entry, Ends::header_error},
    {"SecondStringOnLaterEntry", second_string_on_later_entry, Ends::header_error},
    {"SecondStringOnFirstEntry", second_string_on_first_entry, Ends::header_error},
};

void PrintTo(const FormatCase &c, std::ostream *out) { *out << c.name; }

class PayloadFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PayloadFormat, RunsOrRefusesAsTheRuleSays)
{
    const FormatCase &c = GetParam();
    TestFolder folder;
    fs::path exe = folder.embed_block(c.make());
    RunResult run = folder.run(exe, {.args = {"--out", "ran", "--exit", "7"}});

    if (c.ends == Ends::runs) {
        EXPECT_EQ(run.out, "ran\n") << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.exit_code, 7u) << run.describe();
    } else {
        expect_stdout_failure(run, c.ends == Ends::header_error ? header_error : decode_error);
    }
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{}) << "the run's folder stays behind";
}

INSTANTIATE_TEST_SUITE_P(Rules, PayloadFormat, ::testing::ValuesIn(format_cases),
                         [](const auto &instance) { return std::string(instance.param.name); });

TEST(PayloadFormatEmptyIndex, RunsNothingAndLeavesNothing)
{
    // An empty index passes the header and end tests, but gives no library
    // to run: the parent refuses it with the header error (this launcher's
    // choice for that case) before it makes anything.
    TestFolder folder;
    std::string stream = pl::compress(probe_bytes());
    fs::path exe = folder.embed_block(pl::block(0, stream.size(), stream));
    RunResult run = folder.run(exe, {.args = {"--exit", "7"}});
    expect_stdout_failure(run, header_error);
    EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
}

// The launcher's file swapped for another while the run starts: the child
// is the host that the parent wrote into its own folder, never the file at
// the launcher's path, so nothing of the swapped-in file is read, whatever
// its payload holds (here a first entry with the second-string flag, which a
// parent refuses, with a second string and with an empty one).
// lifecycle_tool.exe starts an ordinary launcher (probe.dll, from an
// ordinary folder) suspended, puts the crafted launcher at its path and lets
// it run.
TEST(PayloadChildRole, LauncherSwappedAfterTheStartChangesNothingTheChildRuns)
{
    for (const std::u16string &second : {std::u16string(u"meta"), std::u16string()}) {
        SCOPED_TRACE(second.empty() ? "empty second string" : "second string");
        TestFolder folder;
        fs::path path = folder / "run" / "app.exe";
        fs::create_directories(path.parent_path());
        pack_build(folder.probe_app(), path, {"--level", "3"});
        std::string index = pl::record(
            {PAYLOAD_FLAG_SECOND_STRING | PAYLOAD_FLAG_LAST_ENTRY, probe_bytes().size(), u"probe.dll", true, second});
        fs::path crafted = folder.embed_block(pl::block(index, pl::compress(probe_bytes())), "crafted.exe");

        RunResult run = folder.run(fixture_tool("lifecycle_tool"), {.args = {"swapped", windows_path(path),
                                                                             windows_path(crafted),
                                                                             "--out child-ran --exit 9"}});

        EXPECT_EQ(run.out, "swapped=ok\nchild-ran\n") << run.describe();
        EXPECT_EQ(run.err, "") << run.describe();
        EXPECT_EQ(run.exit_code, 9u) << run.describe();
        EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{});
    }
}

} // namespace
