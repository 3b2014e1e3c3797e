// Summing up the benchmark: the runner's samples and the run's facts (sizes,
// the packer's time, the reference compression) become medians with their
// spread, the figures that the targets are set on, one table and one plot.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <vector>

// One line of the runner: "sample=KIND round=N key=value ..." or
// "baseline key=value ...", the values as numbers.
struct sample {
    std::string kind;
    int round = 0;
    std::map<std::string, double> values;
};

// Reads every sample line; other lines are passed over. Throws
// std::runtime_error naming the line when a value is not a number.
std::vector<sample> parse_samples(std::istream &in);

// "key=value" lines; blank lines and lines starting with '#' are passed over.
std::map<std::string, std::string> parse_facts(std::istream &in);

struct spread {
    double median = 0, low = 0, high = 0;
    size_t count = 0;
};

// Median (the mean of the middle two for an even count), least and greatest.
// Empty input gives a count of 0 and zeros.
spread spread_of(std::vector<double> values);

struct figure {
    std::string label;
    spread value;
    std::string unit;   // "ms", "MiB", "x", "%", "s", "KiB"
    std::string target; // empty: shown for reading the others
    bool met = true;
};

// One point's figures for the table across the points (medians).
struct point_figures {
    std::string name;
    double files = 0, content_bytes = 0, rounds = 0;
    double run_ms = 0, floors_ms = 0, ratio = 0, fixed_ms = 0, own_ms = 0;
    double walk_private_mib = 0, window_mib = 0;
    double pack_s = 0, compress_s = 0, rest_s = 0;
    // The launcher given as before, in the same rounds (0: none given).
    double before_run_ms = 0, before_ratio = 0, before_fixed_ms = 0;
};

struct bench_summary {
    point_figures point;
    std::vector<std::pair<std::string, std::vector<figure>>> sections;
    std::vector<std::string> notes;
    // The plot's two bars: (part, milliseconds) in drawing order.
    std::vector<std::pair<std::string, double>> run_parts, floor_parts;
    double packed_run_ms = 0;
    double floor_sum_ms = 0;
};

// Throws std::runtime_error when a kind of sample or a fact that the
// summary needs is missing.
bench_summary summarise(const std::vector<sample> &samples, const std::map<std::string, std::string> &facts);

std::string format_table(const bench_summary &summary);
std::string render_svg(const bench_summary &summary);

// A point's figures as key=value lines (POINT/summary.txt), and back; the
// reading throws std::runtime_error when a figure is missing.
std::string format_point(const point_figures &point);
point_figures parse_point(std::istream &in);

// The points side by side: the ratio to the floors and the fixed cost per
// run for each, as a table and as a plot of each run against its floors.
std::string format_scale_table(const std::vector<point_figures> &points);
std::string render_scale_svg(const std::vector<point_figures> &points);
