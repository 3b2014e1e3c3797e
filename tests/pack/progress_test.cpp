// The progress line counts the bytes the compressor has worked through, and
// is drawn again while it works, not only when it takes more input (the pipe
// and --quiet cases are in payload_test.cpp).
#include <gtest/gtest.h>

#include <regex>

#include "tests/pack/pack_common.h"

namespace {

using namespace pack_tests;

TEST(PackProgress, CountsCompressedBytesWhileTheCompressorWorks)
{
    support::TestFolder scratch;
    make_app(scratch / "app");
    // Text that compresses slowly at the default level: long enough for the
    // line to be drawn more than once however fast the machine.
    support::write_file(scratch / "app/data.txt", support::random_bytes(6000000, 9));
    const std::vector<std::string> args{"block", scratch / "app", "-o", scratch / "out.bin", "--threads", "2"};

    support::CommandResult shown = support::run_packer(args, {.on_terminal = true});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::regex line(R"(\rcompressing: (\d+)/2 files, ([0-9.]+)/([0-9.]+) MB compressed)");
    std::vector<double> compressed;
    for (auto it = std::sregex_iterator(shown.err.begin(), shown.err.end(), line); it != std::sregex_iterator(); ++it)
        compressed.push_back(std::stod((*it)[2]));
    ASSERT_GE(compressed.size(), 3u) << shown.err;
    EXPECT_TRUE(std::is_sorted(compressed.begin(), compressed.end())) << shown.err;
    EXPECT_GT(compressed.back(), 0.0) << shown.err;
    // Cleared before the summary.
    EXPECT_NE(shown.err.find("\r\033[K" + (scratch / "out.bin").string() + ": 2 files"), std::string::npos) << shown.err;
}

} // namespace
