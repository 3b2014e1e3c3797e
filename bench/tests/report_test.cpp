// Summing up: medians and spreads, ratios taken within a round, the
// launcher's own work as what the timed parts leave over, the payload taken
// out of private memory only where the loader copied it, and verdicts that
// agree with the figure as printed.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "report.h"

namespace {

TEST(BenchSpread, MedianAndRange)
{
    struct spread_case {
        std::vector<double> values;
        double median, low, high;
        size_t count;
    };
    const spread_case cases[] = {
        {{}, 0, 0, 0, 0},
        {{7}, 7, 7, 7, 1},
        {{5, 1, 3}, 3, 1, 5, 3},
        {{4, 1, 3, 2}, 2.5, 1, 4, 4},
    };
    for (const spread_case &c : cases) {
        spread s = spread_of(c.values);
        EXPECT_DOUBLE_EQ(s.median, c.median) << c.values.size() << " values";
        EXPECT_DOUBLE_EQ(s.low, c.low) << c.values.size() << " values";
        EXPECT_DOUBLE_EQ(s.high, c.high) << c.values.size() << " values";
        EXPECT_EQ(s.count, c.count);
    }
}

TEST(BenchSamples, ReadsSampleLinesAndRefusesBadNumbers)
{
    std::istringstream in("bench_runner: round 1 of 3 done\n"
                          "baseline private=1000 peak_ws=2000\n"
                          "sample=packed round=2 total=1500.5 leftover=0\n"
                          "\n");
    std::vector<sample> samples = parse_samples(in);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].kind, "baseline");
    EXPECT_EQ(samples[1].kind, "packed");
    EXPECT_EQ(samples[1].round, 2);
    EXPECT_DOUBLE_EQ(samples[1].values.at("total"), 1500.5);

    std::istringstream bad("sample=packed round=1 total=12ms\n");
    EXPECT_THROW(parse_samples(bad), std::runtime_error);
}

const double mib = 1048576.0;

// Three rounds whose floors differ, so that the median of the per-round
// ratios (1.0) is not the ratio of the medians (1200 / 1100).
std::string fixture_samples()
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(1);
    const double packed[] = {1000, 1200, 2000};
    const double floor_decode[] = {400, 900, 500};
    for (int r = 1; r <= 3; r++) {
        double ms = 1000; // samples hold microseconds
        out << "sample=packed round=" << r << " total=" << packed[r - 1] * ms << " to_run_code=1 app=1 cleanup=1"
            << " parent_peak_ws=1 parent_private_late=1 child_private=" << 23 * mib << " child_peak_ws=1 leftover=0\n";
        // 150 start, 400 decode, 300 write, 60 clean-up, 10 application, 5 measuring: 75 of 1000 left over.
        out << "sample=traced round=" << r << " total=" << 1000 * ms << " to_run_code=1 cleanup=1"
            << " parent_start=" << 50 * ms << " prologue=1 walk=1 before_launch=1 child_start=" << 50 * ms
            << " child_prologue=1 app=" << 10 * ms << " child_exit=" << 20 * ms << " after_wait=1 parent_exit=" << 30 * ms
            << " decode=" << 400 * ms << " write=" << 300 * ms << " removal=" << 60 * ms << " sleep=0 probe=" << 5 * ms
            << " decode_calls=1 write_calls=1 removal_calls=1 sleep_calls=0"
            << " walk_private=" << (128 + 20 + 10) * mib << " walk_peak_ws=1 decoder_bytes=" << 128 * mib
            << " payload_bytes=" << 20 * mib << " child_private=1 child_peak_ws=1 leftover=0\n";
        out << "sample=decode round=" << r << " decode=" << floor_decode[r - 1] * ms << " bytes=1 decoder_bytes=1 private=1\n";
        out << "sample=write round=" << r << " write=" << 300 * ms << " delete=" << 100 * ms << " bytes=1\n";
        out << "sample=start round=" << r << " first=" << 100 * ms << " second=" << 100 * ms << "\n";
    }
    out << "baseline private=" << 2 * mib << " peak_ws=1\n";
    return out.str();
}

// 200 MiB of content under a 128 MiB window: the whole window is written.
std::map<std::string, std::string> fixture_facts(const std::string &file_alignment, const std::string &stream_bytes)
{
    return {{"point", "corpus"},
            {"block_bytes", std::to_string(20 * 1048576)},
            {"window_bytes", std::to_string(128 * 1048576)},
            {"file_alignment", file_alignment},
            {"stream_bytes", stream_bytes},
            {"reference_bytes", "100000"},
            {"exe_bytes", std::to_string(20 * 1048576 + 200 * 1024)},
            {"pack_wall_s", "12.5"},
            {"pack_cpu_s", "24.0"},
            {"pack_compress_s", "12.2"},
            {"pack_scan_s", "0.05"},
            {"pack_complete_s", "0.1"},
            {"pack_write_s", "0.15"},
            {"pack_rest_s", "0.3"},
            {"pack_threads", "2 threads"},
            {"files", "3"},
            {"content_bytes", std::to_string(200 * 1048576)},
            {"cores", "2"}};
}

const figure &find(const bench_summary &summary, const std::string &label)
{
    for (const auto &[title, figures] : summary.sections)
        for (const figure &f : figures)
            if (f.label == label)
                return f;
    throw std::runtime_error("no figure " + label);
}

TEST(BenchSummary, RatiosWithinRoundsAndOwnWorkAsRemainder)
{
    std::istringstream in(fixture_samples());
    bench_summary s = summarise(parse_samples(in), fixture_facts("512", "103000"));

    const figure &ratio = find(s, "whole run / sum of floors");
    EXPECT_DOUBLE_EQ(ratio.value.median, 1.0);
    EXPECT_NEAR(ratio.value.high, 2000.0 / 1100, 1e-9);
    EXPECT_TRUE(ratio.met);

    const figure &own = find(s, "launcher's own work, share of the run");
    EXPECT_NEAR(own.value.median, 7.5, 1e-9);
    EXPECT_FALSE(own.met);

    // 3.0 % printed against "≤ 3.0 %" is met, whatever the last bit says.
    EXPECT_TRUE(find(s, "content stream beyond zstd -19 --long=27").met);
    EXPECT_NEAR(find(s, "launcher image without payload").value.median, 200, 1e-9);

    // The fixed cost is taken per round too: 1000-1000, 1200-1500, 2000-1100.
    const figure &fixed = find(s, "fixed cost per run: whole run - sum of floors");
    EXPECT_DOUBLE_EQ(fixed.value.median, 0);
    EXPECT_DOUBLE_EQ(fixed.value.low, -300);
    EXPECT_DOUBLE_EQ(fixed.value.high, 900);

    // Everything but compression, against its 0.2 s.
    const figure &rest = find(s, "everything but compression");
    EXPECT_NEAR(rest.value.median, 0.3, 1e-9);
    EXPECT_FALSE(rest.met);
}

// The cached launcher's starts, when the runner ran them: taken against the
// fresh-folder run and against their floor within each round.
TEST(BenchSummary, CachedStartsAgainstTheFreshRunAndTheirFloor)
{
    std::ostringstream cached;
    const double warm[] = {240, 300, 200}; // against packed 1000, 1200, 2000
    for (int r = 1; r <= 3; r++) {
        double ms = 1000;
        cached << "sample=cached_cold round=" << r << " total=" << 1500 * ms << " to_run_code=1\n"
               << "sample=cached_warm round=" << r << " total=" << warm[r - 1] * ms << " to_run_code=1\n"
               << "sample=digest round=" << r << " read_digest=" << 40 * ms << " digest=" << 20 * ms
               << " bytes=200000000\n";
    }
    std::istringstream in(fixture_samples() + cached.str());
    bench_summary s = summarise(parse_samples(in), fixture_facts("512", "103000"));
    const figure &to_fresh = find(s, "warm start / fresh-folder run");
    EXPECT_DOUBLE_EQ(to_fresh.value.median, 0.24);
    EXPECT_TRUE(to_fresh.met);
    // The floor: two starts of 100 ms and 40 ms of reading and digesting.
    const figure &to_floor = find(s, "warm start / warm floor");
    EXPECT_NEAR(to_floor.value.median, 1.0, 1e-9);
    EXPECT_NEAR(to_floor.value.high, 300.0 / 240, 1e-9);
    EXPECT_TRUE(to_floor.met);
    EXPECT_NEAR(find(s, "digest alone, from memory (XXH64)").value.median, 10000, 1e-9);
    EXPECT_NEAR(find(s, "warm start beyond two process starts").value.median, 40, 1e-9);
    EXPECT_THROW(find(s, "warm start: before"), std::runtime_error) << "no launcher given as before";

    // The launcher given as before, with the cache, in the same rounds:
    // against the same fresh run and floor.
    std::ostringstream before;
    const double before_warm[] = {480, 360, 280};
    for (int r = 1; r <= 3; r++)
        before << "sample=before_cached_cold round=" << r << " total=" << 1600 * 1000 << " to_run_code=1\n"
               << "sample=before_cached_warm round=" << r << " total=" << before_warm[r - 1] * 1000
               << " to_run_code=1\n";
    std::istringstream with_before(fixture_samples() + cached.str() + before.str());
    bench_summary b = summarise(parse_samples(with_before), fixture_facts("512", "103000"));
    EXPECT_DOUBLE_EQ(find(b, "warm start: before").value.median, 360);
    EXPECT_NEAR(find(b, "warm start before / warm floor").value.median, 1.5, 1e-9);
    EXPECT_NEAR(find(b, "warm start beyond two process starts: before").value.median, 160, 1e-9);
    EXPECT_DOUBLE_EQ(find(b, "warm start (folder proven): whole run").value.median, 240) << "after stays as it was";

    std::istringstream fresh_only(fixture_samples());
    bench_summary without = summarise(parse_samples(fresh_only), fixture_facts("512", "103000"));
    EXPECT_THROW(find(without, "warm start / fresh-folder run"), std::runtime_error)
        << "no cached samples, no cached figures";
}

TEST(BenchSummary, WindowTakenOutIsTheDeclaredOneOrTheContent)
{
    // The parent holds 158 MiB at the walk's end, 20 MiB of it the copied
    // payload; what is beyond depends on how much window could be written.
    struct window_case {
        double window_mib, content_mib, beyond_mib;
    };
    const window_case cases[] = {
        {128, 200, 10},   // the whole declared window is written
        {128, 1, 137},    // a small payload under the old fixed window: only 1 MiB of it
        {1, 1, 137},      // a window sized to the content
        {64, 200, 74},
    };
    for (const window_case &c : cases) {
        std::istringstream in(fixture_samples());
        std::map<std::string, std::string> facts = fixture_facts("512", "100000");
        facts["window_bytes"] = std::to_string(static_cast<uint64_t>(c.window_mib * mib));
        facts["content_bytes"] = std::to_string(static_cast<uint64_t>(c.content_mib * mib));
        bench_summary s = summarise(parse_samples(in), facts);
        EXPECT_NEAR(find(s, "parent, private beyond the window and the payload").value.median, c.beyond_mib, 1e-9)
            << c.window_mib << " MiB window, " << c.content_mib << " MiB content";
        EXPECT_GE(find(s, "parent, private beyond the window and the payload").value.median, 0);
    }
}

TEST(BenchSummary, ReferenceCompressionIsOptional)
{
    std::istringstream in(fixture_samples());
    std::map<std::string, std::string> facts = fixture_facts("512", "100000");
    facts.erase("reference_bytes");
    bench_summary s = summarise(parse_samples(in), facts);
    EXPECT_THROW(find(s, "content stream beyond zstd -19 --long=27"), std::runtime_error);
    EXPECT_NO_THROW(find(s, "content stream (MiB)"));
}

TEST(BenchScale, PointFiguresSurviveTheirFileAndReachTheTable)
{
    std::istringstream in(fixture_samples());
    bench_summary s = summarise(parse_samples(in), fixture_facts("512", "100000"));
    EXPECT_EQ(s.point.name, "corpus");
    EXPECT_DOUBLE_EQ(s.point.ratio, 1.0);
    EXPECT_DOUBLE_EQ(s.point.fixed_ms, 0);

    std::istringstream text(format_point(s.point));
    point_figures back = parse_point(text);
    EXPECT_EQ(back.name, "corpus");
    EXPECT_DOUBLE_EQ(back.ratio, s.point.ratio);
    EXPECT_DOUBLE_EQ(back.fixed_ms, s.point.fixed_ms);
    EXPECT_DOUBLE_EQ(back.files, 3);
    EXPECT_NEAR(back.run_ms, s.point.run_ms, 1e-3);

    point_figures small = back;
    small.name = "1mb";
    small.ratio = 1.672;
    small.fixed_ms = 23.4;
    std::string table = format_scale_table({back, small});
    EXPECT_NE(table.find("1.672x"), std::string::npos) << table;
    EXPECT_NE(table.find("23.4 ms"), std::string::npos) << table;
    std::string svg = render_scale_svg({back, small});
    EXPECT_NE(svg.find(">1mb</text>"), std::string::npos);
    EXPECT_NE(svg.find("fixed cost: 23.4 ms"), std::string::npos);

    std::istringstream partial("point=1mb\nratio=1.5\n");
    EXPECT_THROW(parse_point(partial), std::runtime_error);
}

TEST(BenchSummary, PayloadCountsAsPrivateOnlyWhenTheLoaderCopiedIt)
{
    struct alignment_case {
        const char *file_alignment;
        double parent_beyond_mib, child_beyond_mib;
        bool parent_met, child_met;
    };
    const alignment_case cases[] = {
        {"512", 10, 3, false, true},  // copied: the 20 MiB payload is taken out; 10 MiB misses the parent's 4
        {"4096", 30, 23, false, false}, // mapped: private memory is the launcher's own
    };
    for (const alignment_case &c : cases) {
        std::istringstream in(fixture_samples());
        bench_summary s = summarise(parse_samples(in), fixture_facts(c.file_alignment, "100000"));
        const figure &parent = find(s, "parent, private beyond the window and the payload");
        const figure &child = find(s, "child, private beyond the payload");
        EXPECT_NEAR(parent.value.median, c.parent_beyond_mib, 1e-9) << c.file_alignment;
        EXPECT_NEAR(child.value.median, c.child_beyond_mib, 1e-9) << c.file_alignment;
        EXPECT_EQ(parent.met, c.parent_met) << c.file_alignment;
        EXPECT_EQ(child.met, c.child_met) << c.file_alignment;
    }
}

TEST(BenchSummary, RefusesARunWithoutFloors)
{
    std::istringstream in("sample=packed round=1 total=1\n");
    EXPECT_THROW(summarise(parse_samples(in), fixture_facts("512", "1")), std::runtime_error);
}

} // namespace

// A launcher given as before runs in the same rounds: its figures stand
// beside the packed launcher's, each taken within its round against the
// same floors, and reach the point's file and the scale table. Here it
// takes 100 ms more than the packed one in every round.
TEST(BenchSummary, BeforeAndAfterSideBySide)
{
    std::string samples = fixture_samples();
    const double packed[] = {1000, 1200, 2000};
    for (int r = 1; r <= 3; r++)
        samples += "sample=before round=" + std::to_string(r) + " total=" + std::to_string((packed[r - 1] + 100) * 1000) +
                   " to_run_code=1 app=1 cleanup=1 parent_peak_ws=1 parent_private_late=1 child_private=1"
                   " child_peak_ws=1 leftover=0\n";
    std::istringstream in(samples);
    std::map<std::string, std::string> facts = fixture_facts("512", "100000");
    facts["label"] = "10 small files";
    bench_summary s = summarise(parse_samples(in), facts);

    // Per round: 1100-1000, 1300-1500, 2100-1100 before; 0, -300, 900 after.
    const figure &before = find(s, "fixed cost per run: before");
    EXPECT_DOUBLE_EQ(before.value.median, 100);
    EXPECT_FALSE(before.met) << "100 ms is no fixed cost under 10 ms";
    const figure &after = find(s, "fixed cost per run: after");
    EXPECT_DOUBLE_EQ(after.value.median, 0);
    EXPECT_TRUE(after.met);
    EXPECT_DOUBLE_EQ(find(s, "whole run: before").value.median, 1300);

    EXPECT_EQ(s.point.name, "10 small files");
    std::istringstream text(format_point(s.point));
    point_figures back = parse_point(text);
    EXPECT_DOUBLE_EQ(back.before_fixed_ms, 100);
    EXPECT_DOUBLE_EQ(back.before_run_ms, 1300);
    std::string table = format_scale_table({back});
    EXPECT_NE(table.find("10 small files"), std::string::npos) << table;
    EXPECT_NE(table.find("100.0 ms"), std::string::npos) << table;

    // Without a launcher given as before, the section is not there.
    std::istringstream plain(fixture_samples());
    EXPECT_THROW(find(summarise(parse_samples(plain), fixture_facts("512", "100000")), "whole run: before"),
                 std::runtime_error);
}
