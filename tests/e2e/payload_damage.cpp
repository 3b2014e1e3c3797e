// Damage to a real executable's payload block, one flipped byte at a time,
// in every part of it: the header and the index (which the descriptor's
// checksum covers), the content stream (whose frame carries the content
// checksum), the zero fill and the trailer (which the launcher never reads),
// and the descriptor's checksum itself. Each damaged launcher is refused
// with the header or the decode error before its application runs, or, for
// a byte that carries nothing, runs as packed; it never runs with content
// other than what was packed, and leaves nothing behind. Every byte of the
// launcher descriptor and of the texts it names carries meaning, and each
// one flipped is refused with the header error before anything is made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include "payload/descriptor.h"
#include "tests/e2e/payload_common.h"
#include "tests/support/little_endian.h"
#include "tools/pack/image/pe_writer.h"

using namespace support;
using namespace payload_tests;

namespace {

// What the probe application and its data look like in the packed folder,
// and as the probe lists them.
const Tree &packed_tree()
{
    static const Tree tree = {{"probe.dll", probe_bytes()},
                              {"data/noise.bin", random_bytes(200000, 31)},
                              {"data/text.txt", text_bytes(300000, 32)},
                              {"empty.txt", ""}};
    return tree;
}

enum class Region { header, index, stream_start, stream_middle, stream_end, fill_and_trailer, checksum };

struct DamageCase {
    const char *name;
    Region region;
};

void PrintTo(const DamageCase &c, std::ostream *out) { *out << c.name; }

// File offsets of the bytes to flip in `region` of the launcher `exe`.
std::vector<size_t> positions(const std::string &exe, Region region)
{
    const finished_launcher f =
        read_finished_launcher(reinterpret_cast<const uint8_t *>(exe.data()), exe.size());
    const size_t block = static_cast<size_t>(f.block_offset);
    auto field = [&](size_t at) { return static_cast<size_t>(little_endian::read(exe, block + at, 8)); };
    const size_t index = field(0), stream = field(8);
    const size_t index_at = block + PAYLOAD_HEADER_BYTES, stream_at = index_at + index;
    const size_t stream_end = stream_at + stream, block_end = block + static_cast<size_t>(f.block_size);
    auto spread = [](size_t from, size_t count, size_t step) {
        std::vector<size_t> out;
        for (size_t i = 0; i < count; i++)
            out.push_back(from + i * step);
        return out;
    };
    switch (region) {
    case Region::header:
        return {block, block + 1, block + 7, block + 8, block + 9, block + 15};
    case Region::index:
        return spread(index_at, 8, index / 8);
    case Region::stream_start:
        return spread(stream_at, 12, 1); // frame header and first block header
    case Region::stream_middle:
        return spread(stream_at + stream / 4, 6, stream / 12);
    case Region::stream_end:
        return spread(stream_end - 10, 10, 1); // the last block's end and the checksum
    case Region::fill_and_trailer:
        return spread(stream_end, block_end - stream_end, 1);
    case Region::checksum:
        return spread(f.descriptor_offset + offsetof(launcher_descriptor, index_checksum), 8, 4);
    }
    return {};
}

class PayloadDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(PayloadDamage, RefusedOrRunsAsPackedNeverWithOtherContent)
{
    const DamageCase &c = GetParam();
    TestFolder folder;
    write_tree(folder / "app", packed_tree());
    const std::string exe = read_file(pack_build(folder / "app", folder / "packed.exe", {"--level", "3"}));
    const bool carries_nothing = c.region == Region::fill_and_trailer;

    std::vector<size_t> flips = positions(exe, c.region);
    ASSERT_FALSE(flips.empty());
    int refused = 0, ran = 0;
    for (size_t at : flips) {
        SCOPED_TRACE("byte at file offset " + std::to_string(at));
        std::string damaged = exe;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
        fs::path path = folder / ("damaged-" + std::to_string(at) + ".exe");
        write_file(path, damaged);
        RunResult run = folder.run(path, {.args = {"--list-dir", "--exit", "7"}});
        if (run.exit_code == 7u) {
            ran++;
            EXPECT_EQ(probe_listing(run.out), listing_of(packed_tree())) << "ran with other content\n"
                                                                         << run.describe();
        } else {
            refused++;
            EXPECT_TRUE(run.out == header_error + std::string(line_end) ||
                        run.out == decode_error + std::string(line_end))
                << run.describe();
            EXPECT_EQ(run.err, "") << run.describe();
            EXPECT_EQ(run.exit_code, 2u) << run.describe();
        }
        EXPECT_EQ(list_folder(folder.temp()), std::vector<std::string>{}) << "the run left its folder";
        fs::remove(path);
    }
    printf("[ figures ] %s: %zu flips, %d refused, %d ran as packed\n", c.name, flips.size(), refused, ran);
    if (carries_nothing)
        EXPECT_EQ(refused, 0) << "a byte the launcher never reads was taken for damage";
    else
        EXPECT_EQ(ran, 0) << "damage to a byte that carries the payload went through";
}

INSTANTIATE_TEST_SUITE_P(Regions, PayloadDamage,
                         ::testing::Values(DamageCase{"Header", Region::header}, DamageCase{"Index", Region::index},
                                           DamageCase{"StreamStart", Region::stream_start},
                                           DamageCase{"StreamMiddle", Region::stream_middle},
                                           DamageCase{"StreamEnd", Region::stream_end},
                                           DamageCase{"FillAndTrailer", Region::fill_and_trailer},
                                           DamageCase{"DescriptorChecksum", Region::checksum}),
                         [](const auto &instance) { return std::string(instance.param.name); });

// Every byte of the descriptor and of its texts (target spec, product,
// version, each with its NUL unit, and whatever else the checksum covers
// before the block: a cached launcher's cache spec and entry digest table),
// flipped one at a time in a real launcher: the magic, the layout version,
// the RVAs and sizes that a crash used to follow, the texts that no checksum
// covered. Each is refused with the header error, on standard output, with
// exit code 2, before the run makes anything.
TEST(DescriptorDamage, EveryDescriptorAndTextByteFlippedIsRefusedWithTheHeaderError)
{
    TestFolder folder;
    write_tree(folder / "app", {{"probe.dll", probe_bytes()}, {"data/a.txt", "a"}});
    const struct {
        const char *name;
        std::vector<std::string> extra;
        size_t ranges; // the descriptor, its texts and the block
    } launchers[] = {
        {"plain", {}, 5},
        // In TEMP, so that a folder it made would be seen.
        {"cached", {"--cache-spec", "{TEMP}\\flip-cache"}, 7},
    };
    for (const auto &launcher : launchers) {
        SCOPED_TRACE(launcher.name);
        std::vector<std::string> args{"--level", "3", "--product", "Flip", "--version", "2.3"};
        args.insert(args.end(), launcher.extra.begin(), launcher.extra.end());
        const std::string exe =
            read_file(pack_build(folder / "app", folder / (std::string(launcher.name) + ".exe"), args));
        std::vector<size_t> flips;
        const std::vector<FileRange> ranges = descriptor_checksum_ranges(exe);
        ASSERT_EQ(ranges.size(), launcher.ranges);
        for (size_t r = 0; r + 1 < ranges.size(); r++) // the last range is the block's, flipped above
            for (size_t i = 0; i < ranges[r].size; i++)
                flips.push_back(ranges[r].offset + i);
        ASSERT_GT(flips.size(), sizeof(launcher_descriptor) + 2 * (std::string("Flip").size() + 1));

        // A few runs at once, each with a TEMP of its own, so that what one
        // leaves is told from the others'.
        const unsigned workers = 4;
        std::atomic<size_t> next{0};
        std::vector<std::string> failures[workers];
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < workers; w++)
            threads.emplace_back([&, w] {
                const fs::path temp = folder / ("temp-" + std::to_string(w));
                fs::create_directories(temp);
                for (size_t k; (k = next++) < flips.size();) {
                    const size_t at = flips[k];
                    std::string damaged = exe;
                    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
                    const fs::path path = folder / ("damaged-" + std::to_string(at) + ".exe");
                    write_file(path, damaged);
                    RunResult run;
                    // A worker's exception would end the whole test program.
                    try {
                        run = folder.run(path, {.args = {"--exit", "7"}, .temp = temp});
                    } catch (const std::exception &e) {
                        failures[w].push_back("byte at file offset " + std::to_string(at) + ": " + e.what());
                        continue;
                    }
                    const bool refused = !run.timed_out && run.out == header_error + std::string(line_end) &&
                                         run.err.empty() && run.exit_code == FAILURE_EXIT_CODE;
                    if (!refused)
                        failures[w].push_back("byte at file offset " + std::to_string(at) + ": " + run.describe());
                    if (!list_folder(temp).empty())
                        failures[w].push_back("byte at file offset " + std::to_string(at) + " left a folder in TEMP");
                    fs::remove(path);
                }
            });
        for (std::thread &t : threads)
            t.join();
        for (const auto &list : failures)
            for (const std::string &failure : list)
                ADD_FAILURE() << failure;
        printf("[ figures ] %s: %zu descriptor and text bytes flipped\n", launcher.name, flips.size());
    }
}

} // namespace
