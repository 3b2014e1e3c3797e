// pe_write_figures PREBUILT.exe [MB] [ROUNDS]: how long completing a
// prebuilt launcher image takes for a payload block of MB megabytes (226 by
// default, the benchmark corpus's size) of bytes that do not compress, in
// memory, without the file writes. Prints the median of ROUNDS (5) rounds
// for the completion in parts (the block left where it is), for the
// completion into one buffer, and for the checksum's pass over the block.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/pack/image/pe_writer.h"

namespace {

// Where the timed passes leave a result, so that none is optimised away.
volatile uint32_t sink;

template <typename F>
double median_ms(int rounds, F &&work)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; i++) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: pe_write_figures PREBUILT.exe [MB] [ROUNDS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> prebuilt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double mb = argc > 2 ? atof(argv[2]) : 226.0;
    const int rounds = argc > 3 ? atoi(argv[3]) : 5;
    if (prebuilt.empty() || mb <= 0 || rounds <= 0) {
        fprintf(stderr, "pe_write_figures: cannot read %s, or a bad size or round count\n", argv[1]);
        return 2;
    }

    std::vector<uint8_t> block(static_cast<size_t>(mb * 1e6) / 8 * 8);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(block.data() + i, &x, 8);
    }
    launcher_settings settings;
    settings.target_spec = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
    settings.product = u"Figures";
    settings.version = u"1.0.0.0";
    settings.version_resource.product_name = settings.product;

    size_t image_size = 0;
    uint32_t checksum = 0;
    try {
        const double parts = median_ms(rounds, [&] {
            launcher_parts p = complete_launcher_parts(prebuilt, settings, block.data(), block.size());
            image_size = p.head.size() + block.size() + p.tail.size();
        });
        const double joined = median_ms(rounds, [&] { checksum ^= complete_launcher(prebuilt, settings, block)[4096]; });
        const double sum = median_ms(rounds, [&] { checksum ^= pe_checksum(block.data(), block.size(), 0); });
        printf("block_bytes=%zu\nimage_bytes=%zu\nrounds=%d\n", block.size(), image_size, rounds);
        // parts: what a packer that writes the block from its own buffer
        // spends; joined: the image as one new buffer, the block copied in.
        printf("complete_parts_ms=%.1f\ncomplete_joined_ms=%.1f\nchecksum_of_block_ms=%.1f\n", parts, joined, sum);
    } catch (const image_error &e) {
        fprintf(stderr, "pe_write_figures: %s\n", e.what());
        return 1;
    }
    sink = checksum;
    return 0;
}
