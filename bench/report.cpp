// Summing up the benchmark's samples: per-round figures first (a ratio is
// taken within one round, where the machine was in one state), then their
// median and spread, each set against its target.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

// The targets. Times are benchmark figures only: nothing fails on them.
constexpr double run_to_floor_target = 1.15;       // whole run against the sum of the floors
constexpr double own_share_target = 0.05;          // launcher's own work, share of the run
constexpr double warm_to_fresh_target = 0.25;      // a cached warm start against a fresh-folder run
constexpr double warm_to_floor_target = 1.3;       // against two starts and the payload read and digested
constexpr double warm_small_excess_target_ms = 10; // a 1 MB payload's warm start beyond two process starts
constexpr double stream_excess_target = 0.03;      // stream against zstd -19 --long=27
constexpr double pack_wall_target_s = 30.0;
constexpr double pack_rest_target_s = 0.2;        // everything of packing but the payload block
// The three byte targets are held in bytes and divided at the point of use, by 1024 for KiB here
// and by mib for the two below, so this one is printed as "< 256.0 KiB".
constexpr double image_target_bytes = 256 * 1024.0; // launcher image without payload
constexpr double beyond_target_bytes = 16 * 1048576.0; // the child's private memory beyond the payload
constexpr double parent_beyond_target_bytes = 4 * 1048576.0; // the parent's beyond window and payload
constexpr double fixed_cost_target_ms = 10.0;     // whole run - floors, from a Windows parent
constexpr double cleanup_to_floor_target = 1.05;  // removal in the run against the delete floor
// Wine copies an image into private memory when its sections cannot be
// mapped from the file, that is when the file alignment is no multiple of
// the page size.
constexpr uint64_t page_bytes = 4096;

// Divisor from bytes to MiB. The cached section's MB/s figures do not use it, as they count in
// units of 10^6 bytes.
constexpr double mib = 1048576.0;

// snprintf cuts text that would outgrow the buffer instead of writing past it, and the precision
// comes in through the asterisk, so one format serves all units.
std::string format_number(double value, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The precision set here is used for judging as well as for printing: bounded rounds the median to
// these decimals before it compares. Changing a number here can therefore turn a figure close to
// its target from met to missed. A unit not named, such as MB/s, gets one decimal like ms.
int decimals_for(const std::string &unit)
{
    if (unit == "x")
        return 3;
    if (unit == "s")
        return 3; // the pack's steps are tenths of a second and less
    if (unit == "%" || unit == "MiB" || unit == "KiB")
        return 1;
    return 1; // ms
}

// The range is added only when there is more than one value. Rounds of 10, 12 and 15 ms print as
// "12.0 (10.0–15.0)", while a figure made by single prints as "12.0" alone.
std::string format_spread(const spread &s, const std::string &unit)
{
    int d = decimals_for(unit);
    std::string text = format_number(s.median, d);
    if (s.count > 1)
        text += " (" + format_number(s.low, d) + "–" + format_number(s.high, d) + ")";
    return text;
}

// Samples of one kind, by round.
using by_round = std::map<int, const sample *>;

// Asked before the optional cached sections are built, because rounds_of throws when a kind has no
// samples at all.
bool has_kind(const std::vector<sample> &samples, const std::string &kind)
{
    return std::any_of(samples.begin(), samples.end(), [&](const sample &s) { return s.kind == kind; });
}

// The map holds pointers into the caller's vector, so that vector must outlive the map and must
// not grow meanwhile. Being ordered by round number, the map also gives later loops the rounds in
// rising order. If a kind has two samples for one round, the later one in the file replaces the
// earlier.
by_round rounds_of(const std::vector<sample> &samples, const std::string &kind)
{
    by_round out;
    for (const sample &s : samples)
        if (s.kind == kind)
            out[s.round] = &s;
    // An empty group stops the report here, with the kind named, so the code further on can count
    // on at least one round for each kind it asked for.
    if (out.empty())
        throw std::runtime_error("no '" + kind + "' samples: the runner did not finish a round");
    return out;
}

// Strict on purpose of the figures: a missing key throws, because a silent 0 would look like a
// very fast run or make a ratio meaningless. Keys that may be absent go through value_or_zero
// instead.
double value(const sample &s, const std::string &key)
{
    auto it = s.values.find(key);
    if (it == s.values.end())
        throw std::runtime_error("a '" + s.kind + "' sample has no " + key);
    return it->second;
}

// A key that samples of earlier layouts lack counts as 0.
double value_or_zero(const sample &s, const std::string &key)
{
    auto it = s.values.find(key);
    return it == s.values.end() ? 0 : it->second;
}

// Applies f to each sample of one kind and sums up the results. It looks at a single kind, so a
// round counts here even when other kinds lack it; figures that combine kinds need per_round.
spread over(const by_round &rounds, const std::function<double(const sample &)> &f)
{
    std::vector<double> values;
    for (const auto &[round, s] : rounds)
        values.push_back(f(*s));
    return spread_of(values);
}

// A figure computed from several kinds of the same round; rounds that lack
// one of the kinds are left out.
spread per_round(const std::vector<by_round> &kinds, const std::function<double(const std::vector<const sample *> &)> &f)
{
    std::vector<double> values;
    // kinds must hold at least one map, and its first map leads: only rounds found there are
    // considered. f receives the samples in the order of kinds, so the r[0], r[1] and so on in the
    // callers' lambdas depend on the order of the list they pass.
    for (const auto &[round, first] : kinds[0]) {
        std::vector<const sample *> row = {first};
        for (size_t k = 1; k < kinds.size(); k++) {
            auto it = kinds[k].find(round);
            if (it == kinds[k].end())
                break;
            row.push_back(it->second);
        }
        // A row cut short by the break above is dropped here. With packed rounds 1, 2 and 3 but
        // decode rounds 1 and 3, two values come out, for rounds 1 and 3. When no round has all
        // the kinds, the result is a spread with a count of 0.
        if (row.size() == kinds.size())
            values.push_back(f(row));
    }
    return spread_of(values);
}

// A key with nothing after its equals sign counts as missing too, so "files=" fails as clearly as
// no line at all. The reference points into the map and is good only as long as the map is.
const std::string &fact(const std::map<std::string, std::string> &facts, const std::string &key)
{
    auto it = facts.find(key);
    if (it == facts.end() || it->second.empty())
        throw std::runtime_error("the fact '" + key + "' is missing");
    return it->second;
}

// The whole text has to be a number: "12" passes, while "12 ms" throws because strtod stops at the
// space and leaves text over. The comparison with the start catches text in which no number was
// found.
double number_fact(const std::map<std::string, std::string> &facts, const std::string &key)
{
    const std::string &text = fact(facts, key);
    char *end = nullptr;
    double n = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != 0)
        throw std::runtime_error("the fact '" + key + "' is not a number: " + text);
    return n;
}

// The empty target text is what marks a figure as having no bound: format_table prints neither
// target nor verdict for it. met is set to true merely to fill the field.
figure shown(const std::string &label, spread value, const std::string &unit)
{
    return figure{label, value, unit, "", true};
}

// A figure with an upper bound; met when the median stays below it (at or
// below when `inclusive`).
figure bounded(const std::string &label, spread value, const std::string &unit, double bound, bool inclusive)
{
    std::string sign = inclusive ? "≤ " : "< ";
    // Judged on the figure as printed, so that "3.0 %" never misses "≤ 3.0 %".
    double shift = std::pow(10.0, decimals_for(unit));
    // At one decimal, 3.04 becomes 30.4, then 30, then 3.0 and meets "≤ 3.0", while 3.06 becomes
    // 3.1 and misses. The rounding also works the other way for strict bounds: 9.96 ms is judged
    // as 10.0 and so misses "< 10.0".
    double printed = std::round(value.median * shift) / shift;
    bool met = inclusive ? printed <= bound : printed < bound;
    return figure{label, value, unit, sign + format_number(bound, decimals_for(unit)) + " " + unit, met};
}

spread single(double v)
{
    // Wraps a fact measured once, such as a file size, so that it can stand in the same tables as
    // figures taken over rounds. Its count of 1 keeps format_spread from printing a range.
    return spread_of({v});
}

// Scaling after the median is taken gives the same result as scaling each value first, so callers
// work in microseconds or bytes and convert once at the end. The factor must not be negative, or
// low and high would change places. The count stays as it was.
spread scaled(spread s, double factor)
{
    s.median *= factor;
    s.low *= factor;
    s.high *= factor;
    return s;
}

// The traced run's time by kind of work. Every microsecond of the run falls
// in exactly one part: what the timed calls and the process starts leave
// over is the launcher's own work.
struct traced_split {
    // split_of fills these in microseconds; summarise later fills one more in milliseconds with
    // the medians. That second one lists its values by position, so the order of the fields here
    // and the order there have to stay the same.
    double start, decode, write, cleanup, application, measuring, own;
};

// Takes one traced sample apart. Parts are read from its keys and the last is what remains of the
// total, so the seven always add up to the whole run, whatever the timed calls missed.
traced_split split_of(const sample &t)
{
    traced_split s;
    // Four separate stretches count as process start and exit: both starts and both exits. The
    // child's start overlaps the parent's walk, which is why the two parts below have their hidden
    // share taken out.
    s.start = value(t, "parent_start") + value(t, "child_start") + value(t, "child_exit") + value(t, "parent_exit");
    // The walk's timed work that ran beside the child's start is within the
    // child's start already.
    s.decode = value(t, "decode") - value_or_zero(t, "decode_hidden");
    // With 300 µs of writing, 100 of them beside the child's start, 200 count here. Leaving the
    // 100 in would subtract them twice from the total and make the launcher's own work look
    // smaller than it was.
    s.write = value(t, "write") - value_or_zero(t, "write_hidden");
    // The pauses between removal attempts belong to the clean-up, so a retry makes this part
    // longer and does not show up as the launcher's own work.
    s.cleanup = value(t, "removal") + value(t, "sleep");
    s.application = value(t, "app");
    s.measuring = value(t, "probe");
    // For a total of 1,000 µs with start 400, decode 200, write 150, clean-up 50, application 20
    // and measuring 30, the launcher's own work is 150. A new timed part must be subtracted here
    // too, or its time would be counted twice.
    s.own = value(t, "total") - s.start - s.decode - s.write - s.cleanup - s.application - s.measuring;
    return s;
}

// The arguments are the decode, write and start samples of one round, in that order; all three
// have the same type, so the compiler will not notice a swap. The write sample supplies two terms,
// writing and deleting, and the start sample two process starts. The sum is in microseconds.
double floor_sum(const sample &decode, const sample &write, const sample &start)
{
    return value(decode, "decode") + value(write, "write") + value(write, "delete") + value(start, "first") +
           value(start, "second");
}

} // namespace

// Turns a line such as "sample=packed round=2 total=51200" into kind packed, round 2 and the value
// total = 51200. Lines that begin with another word are skipped, so the runner's other output may
// stand between the samples, but once a line is taken as a sample, a malformed word in it fails
// the whole read.
std::vector<sample> parse_samples(std::istream &in)
{
    std::vector<sample> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word))
            continue;
        sample s;
        // rfind with position 0 looks at the start of the word only, so it serves as a "begins
        // with" test; 7 is the length of "sample=".
        if (word.rfind("sample=", 0) == 0)
            s.kind = word.substr(7);
        else if (word == "baseline")
            s.kind = "baseline";
        else
            continue;
        while (words >> word) {
            size_t eq = word.find('=');
            // Rejects a word without an equals sign and one that begins with it, since the latter
            // would store a value under an empty key.
            if (eq == std::string::npos || eq == 0)
                throw std::runtime_error("not key=value in: " + line);
            std::string key = word.substr(0, eq), text = word.substr(eq + 1);
            char *end = nullptr;
            double v = strtod(text.c_str(), &end);
            // The test for empty text is needed beside the other: strtod on an empty string stops
            // at its terminating zero, which alone would look like a number read to its end.
            if (text.empty() || *end != 0)
                throw std::runtime_error("not a number for " + key + " in: " + line);
            // The round is kept out of the values because it is what rounds_of groups by, not a
            // measurement. For other keys a repeat on the same line overwrites the earlier value.
            if (key == "round")
                s.round = (int)v;
            else
                s.values[key] = v;
        }
        out.push_back(s);
    }
    return out;
}

// Cuts at the first equals sign, so a value may contain further ones: "a=b=c" gives key a and
// value "b=c". Nothing is trimmed, and a key given twice keeps its last value. An empty value is
// stored without complaint; it is fact that refuses it when the key is asked for. parse_point
// reads its summaries through here as well.
std::map<std::string, std::string> parse_facts(std::istream &in)
{
    std::map<std::string, std::string> facts;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("not key=value: " + line);
        facts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return facts;
}

// Takes its values by copy because it sorts them, which leaves the caller's list in its own order.
spread spread_of(std::vector<double> values)
{
    spread s;
    s.count = values.size();
    // Has to come before the sort's results are used: front, back and the median's index all need
    // at least one value.
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // An odd count takes the middle value, 2 of 1, 2 and 10; an even count takes the mean of the
    // middle two, 3 for 1, 2, 4 and 10.
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

// Groups the samples by kind, computes each figure round by round, and pushes the sections in the
// order in which format_table prints them. The six kinds fetched first are required and stop the
// report when absent; the cached and before sections appear only when their samples do. The
// medians then go to the plot and to the point's summary, so table, plot and scale table rest on
// the same spreads.
bench_summary summarise(const std::vector<sample> &samples, const std::map<std::string, std::string> &facts)
{
    const by_round packed = rounds_of(samples, "packed");
    const by_round traced = rounds_of(samples, "traced");
    const by_round decode = rounds_of(samples, "decode");
    const by_round write = rounds_of(samples, "write");
    const by_round start = rounds_of(samples, "start");
    const by_round baseline = rounds_of(samples, "baseline");
    const double ms = 1e-3; // samples hold microseconds

    bench_summary summary;
    // Reads one key from each packed sample and converts the spread to milliseconds. value throws
    // on a missing key, so a key asked for here has to be in the packed sample of every round;
    // traced_ms does the same for the traced samples.
    auto packed_ms = [&](const char *key) { return scaled(over(packed, [&](const sample &s) { return value(s, key); }), ms); };
    auto traced_ms = [&](const char *key) { return scaled(over(traced, [&](const sample &s) { return value(s, key); }), ms); };
    // Figures that samples of earlier layouts lack.
    auto traced_late_ms = [&](const char *key) {
        return scaled(over(traced, [&](const sample &s) { return value_or_zero(s, key); }), ms);
    };

    // The packed launcher, as users get it.
    spread run = packed_ms("total");
    summary.sections.push_back({"Packed launcher, whole run under Wine (ms)",
                                {shown("whole run", run, "ms"),
                                 shown("until run_code is entered", packed_ms("to_run_code"), "ms"),
                                 shown("run_code itself (stamps, memory query)", packed_ms("app"), "ms"),
                                 shown("clean-up: run_code's return to the parent's exit", packed_ms("cleanup"), "ms")}});

    // The traced twin: its timeline, then its time by kind of work.
    auto part = [&](double traced_split::*member) {
        // The pointer to member picks which part of the split to sum up. Each part gets its own
        // median, possibly from a different round, so the medians need not add up to the median of
        // the whole run, although the parts of one round do.
        return scaled(over(traced, [&](const sample &s) { return split_of(s).*member; }), ms);
    };
    // Kept in a variable because the table, the plot and the point's summary all use it.
    spread traced_own = part(&traced_split::own);
    summary.sections.push_back(
        {"Traced launcher (the same launcher, calls timed): timeline (ms)",
         {shown("whole run", traced_ms("total"), "ms"),
          shown("traced against packed, same round", per_round({traced, packed}, [&](const auto &r) {
                    // Shows what the tracing itself costs: 51 ms traced against 50 ms packed in
                    // the same round gives 1.020.
                    return value(*r[0], "total") / value(*r[1], "total");
                }), "x"),
          shown("parent start: CreateProcessW to wWinMain", traced_ms("parent_start"), "ms"),
          shown("parent before the child's launch (role, variables, target directory, folder, host)",
                traced_late_ms("launch_prologue"), "ms"),
          shown("child start: CreateProcessW to the child's wWinMain", traced_ms("child_start"), "ms"),
          shown("  of it, CreateProcessW blocking the parent", traced_late_ms("launch_block"), "ms"),
          shown("  beside it, the walk: decoder created to decoder freed", traced_ms("walk"), "ms"),
          shown("  the child's launch to the go (the walk and its end)", traced_late_ms("launch_to_go"), "ms"),
          shown("child before run_code (role, directory, wait, library load)", traced_ms("child_prologue"), "ms"),
          shown("  of it, waiting for the go", traced_late_ms("child_waited"), "ms"),
          shown("child exit: run_code's return to the parent's wait returning", traced_ms("child_exit"), "ms"),
          shown("parent after the wait (clean-up)", traced_ms("after_wait"), "ms"),
          shown("parent exit: wWinMain's return to the process's end", traced_ms("parent_exit"), "ms")}});
    summary.sections.push_back(
        {"Traced launcher: time by kind of work (ms)",
         {shown("process start and exit, parent and child", part(&traced_split::start), "ms"),
          shown("decode: inside ZSTD_decompressStream and ZSTD_freeDCtx", part(&traced_split::decode), "ms"),
          shown("write: inside the folder, file, write and close calls", part(&traced_split::write), "ms"),
          shown("  (not in the two above: their time beside the child's start, within it)",
                scaled(over(traced, [&](const sample &t) {
                    // split_of took these two amounts out of decode and write. They are listed
                    // once more so that a reader can see how much work ran beside the child's
                    // start, and are not a further part of the total.
                    return value_or_zero(t, "decode_hidden") + value_or_zero(t, "write_hidden");
                }), ms), "ms"),
          shown("clean-up: inside the removal calls and retry pauses", part(&traced_split::cleanup), "ms"),
          shown("application (run_code)", part(&traced_split::application), "ms"),
          shown("measuring (memory query at the walk's end)", part(&traced_split::measuring), "ms"),
          shown("launcher's own work: everything else", traced_own, "ms")}});

    // The floors.
    spread floor_decode = scaled(over(decode, [&](const sample &s) { return value(s, "decode"); }), ms);
    spread floor_write = scaled(over(write, [&](const sample &s) { return value(s, "write"); }), ms);
    spread floor_delete = scaled(over(write, [&](const sample &s) { return value(s, "delete"); }), ms);
    // The two starts are added within each sample before the median is taken, so the figure is a
    // pair that really ran one after the other in the same round.
    spread floor_start = scaled(over(start, [&](const sample &s) { return value(s, "first") + value(s, "second"); }), ms);
    // The median of the rounds' sums, not the sum of the four medians above, so it can differ a
    // little from what the lines add up to. A round counts only if it has decode, write and start
    // samples.
    spread floors = scaled(per_round({decode, write, start}, [&](const auto &r) { return floor_sum(*r[0], *r[1], *r[2]); }), ms);
    // A run of 57,500 µs over floors of 50,000 µs gives 1.150, which just meets the target. The
    // list's first kind is the run and the other three follow in the order floor_sum expects.
    spread run_ratio = per_round({packed, decode, write, start}, [&](const auto &r) {
        return value(*r[0], "total") / floor_sum(*r[1], *r[2], *r[3]);
    });
    // What a run costs beyond the work its floors do: the part that does
    // not shrink with the payload.
    spread fixed_cost = scaled(per_round({packed, decode, write, start}, [&](const auto &r) {
        // The same round as above as a difference: 57,500 less 50,000 is 7,500 µs, shown as 7.5
        // ms. It can be negative when a run beats its floors.
        return value(*r[0], "total") - floor_sum(*r[1], *r[2], *r[3]);
    }), ms);
    // The optional line for the shell's starts is appended to this section through
    // sections.back(), so no other section may be pushed between the two.
    summary.sections.push_back({"Floors: the same work done by the benchmark's own programs (ms)",
                                {shown("decode the content stream from memory into 131,072 bytes", floor_decode, "ms"),
                                 shown("write the same files in 32,768-byte pieces into a fresh folder", floor_write, "ms"),
                                 shown("delete them again", floor_delete, "ms"),
                                 shown("start a process that returns at once, twice, from a Windows parent", floor_start, "ms"),
                                 shown("sum of the floors", floors, "ms")}});
    // The same two starts from the host's shell, each a `wine` command of
    // its own: what a user at a Unix prompt waits for, beside the floor
    // that the targets are set on.
    if (facts.count("shell_start_ms") != 0)
        summary.sections.back().second.push_back(
            shown("start a process that returns at once, twice, from the shell (wine; not in the sum)",
                  single(number_fact(facts, "shell_start_ms")), "ms"));

    // The same payload packed with the cache, when the runner ran it: cold
    // and warm starts beside the fresh folder's run, and the warm start's
    // floor, two process starts and the payload read and digested.
    if (has_kind(samples, "cached_warm")) {
        // Once there are warm samples, the cold and digest kinds are required as well, and
        // rounds_of stops the report if either is absent.
        const by_round cold = rounds_of(samples, "cached_cold");
        const by_round warm = rounds_of(samples, "cached_warm");
        const by_round digest = rounds_of(samples, "digest");
        // Takes the start sample first and the digest sample second. Both uses below pass them in
        // that order.
        auto warm_floor = [](const sample &st, const sample &d) {
            return value(st, "first") + value(st, "second") + value(d, "read_digest");
        };
        // Bytes per microsecond are megabytes (10^6) per second.
        auto rate = [&](const char *key) {
            // 50,000,000 bytes in 25,000 µs is 2,000 bytes per microsecond, printed as 2000.0
            // MB/s. Unlike the other figures it needs no scaling, and more is better.
            return over(digest, [&](const sample &d) { return value(d, "bytes") / value(d, key); });
        };
        std::vector<figure> figures = {
            shown("cold start (no cached folder): whole run", scaled(over(cold, [&](const sample &c) {
                      return value(c, "total");
                  }), ms), "ms"),
            shown("warm start (folder proven): whole run", scaled(over(warm, [&](const sample &w) {
                      return value(w, "total");
                  }), ms), "ms"),
            shown("fresh-folder run of the same payload", run, "ms"),
            bounded("warm start / fresh-folder run", per_round({warm, packed}, [&](const auto &r) {
                        // A warm start of 12.5 ms beside a fresh-folder run of 50 ms in the same
                        // round gives 0.250, which meets the target because the bound is
                        // inclusive.
                        return value(*r[0], "total") / value(*r[1], "total");
                    }), "x", warm_to_fresh_target, true),
            shown("warm floor: two process starts, the files read and digested",
                  scaled(per_round({start, digest}, [&](const auto &r) { return warm_floor(*r[0], *r[1]); }), ms),
                  "ms"),
            bounded("warm start / warm floor", per_round({warm, start, digest}, [&](const auto &r) {
                        return value(*r[0], "total") / warm_floor(*r[1], *r[2]);
                    }), "x", warm_to_floor_target, true),
            shown("cold start / fresh-folder run", per_round({cold, packed}, [&](const auto &r) {
                      return value(*r[0], "total") / value(*r[1], "total");
                  }), "x"),
            shown("digest alone, from memory (XXH64)", rate("digest"), "MB/s"),
            shown("files read and digested, from the page cache", rate("read_digest"), "MB/s"),
        };
        // Takes off the process starts but not the reading and digesting, so what is left still
        // grows with the payload.
        spread beyond_starts = scaled(per_round({warm, start}, [&](const auto &r) {
            return value(*r[0], "total") - value(*r[1], "first") - value(*r[1], "second");
        }), ms);
        // The limit is a fixed number of milliseconds meant for a 1 MB payload, so it is applied
        // only when the facts name the point "1mb". Other points show the same figure without a
        // verdict.
        figures.push_back(facts.count("point") && facts.at("point") == "1mb"
                              ? bounded("warm start beyond two process starts", beyond_starts, "ms",
                                        warm_small_excess_target_ms, true)
                              : shown("warm start beyond two process starts", beyond_starts, "ms"));
        // The launcher given as before, packed with the cache around the same
        // block and run in the same rounds.
        if (has_kind(samples, "before_cached_warm")) {
            // Warm samples of the earlier launcher require cold ones too; without them rounds_of
            // throws.
            const by_round before_cold = rounds_of(samples, "before_cached_cold");
            const by_round before_warm = rounds_of(samples, "before_cached_warm");
            auto total_of = [&](const by_round &kind) {
                return scaled(over(kind, [&](const sample &c) { return value(c, "total"); }), ms);
            };
            // The earlier launcher's figures are shown without bounds, so they serve for
            // comparison and cannot be marked as missed.
            figures.push_back(shown("cold start: before", total_of(before_cold), "ms"));
            figures.push_back(shown("warm start: before", total_of(before_warm), "ms"));
            figures.push_back(shown("warm start before / fresh-folder run", per_round({before_warm, packed}, [&](const auto &r) {
                                        return value(*r[0], "total") / value(*r[1], "total");
                                    }), "x"));
            figures.push_back(shown("warm start before / warm floor", per_round({before_warm, start, digest}, [&](const auto &r) {
                                        return value(*r[0], "total") / warm_floor(*r[1], *r[2]);
                                    }), "x"));
            figures.push_back(shown("warm start beyond two process starts: before",
                                    scaled(per_round({before_warm, start}, [&](const auto &r) {
                                        return value(*r[0], "total") - value(*r[1], "first") - value(*r[1], "second");
                                    }), ms), "ms"));
        }
        summary.sections.push_back({"Cached launcher (--cache), the same payload (ms)", figures});
    }

    // Part against floor, and the targets on time.
    auto ratio_of = [&](const std::function<double(const sample &)> &run_part,
                        const std::function<double(const sample &, const sample &, const sample &)> &floor_part) {
        // Fixes the row for the callers: the traced sample first, then decode, write and start.
        // floor_part is handed all three floor samples although a caller may read just one, which
        // lets one signature cover every comparison.
        return per_round({traced, decode, write, start},
                         [&](const auto &r) { return run_part(*r[0]) / floor_part(*r[1], *r[2], *r[3]); });
    };
    auto against = [&](const char *label, const std::function<double(const sample &)> &run_part,
                       const std::function<double(const sample &, const sample &, const sample &)> &floor_part) {
        return shown(label, ratio_of(run_part, floor_part), "x");
    };
    // The share is taken inside each round and then turned into per cent: 2,000 µs of own work in
    // a run of 50,000 µs is 4.0 %.
    spread own_share = scaled(over(traced, [&](const sample &s) { return split_of(s).own / value(s, "total"); }), 100);
    // Decode and write are compared here with their full timed values, including the time beside
    // the child's start, because the floors do the whole of that work. Clean-up and process start
    // come from split_of, which gathers several keys into one part.
    summary.sections.push_back(
        {"Run against floors (ratios taken within each round)",
         {bounded("whole run / sum of floors", run_ratio, "x", run_to_floor_target, true),
          bounded("fixed cost per run: whole run - sum of floors", fixed_cost, "ms", fixed_cost_target_ms, false),
          against("decode in the run / decode floor", [&](const sample &t) { return value(t, "decode"); },
                  [&](const sample &d, const sample &, const sample &) { return value(d, "decode"); }),
          against("write in the run / write floor", [&](const sample &t) { return value(t, "write"); },
                  [&](const sample &, const sample &w, const sample &) { return value(w, "write"); }),
          bounded("clean-up in the run / delete floor",
                  ratio_of([&](const sample &t) { return split_of(t).cleanup; },
                           [&](const sample &, const sample &w, const sample &) { return value(w, "delete"); }),
                  "x", cleanup_to_floor_target, true),
          against("process start and exit in the run / start floor", [&](const sample &t) { return split_of(t).start; },
                  [&](const sample &, const sample &, const sample &s) { return value(s, "first") + value(s, "second"); }),
          bounded("launcher's own work, share of the run", own_share, "%", own_share_target * 100, false)}});

    // The launcher given as before, completed around the same block and run
    // in the same rounds: each figure before and after, side by side.
    bool has_before = false;
    for (const sample &s : samples)
        has_before = has_before || s.kind == "before";
    if (has_before) {
        const by_round before = rounds_of(samples, "before");
        // Takes the kind as an argument so that the earlier and the present launcher go through
        // the same formula, against the floors of their own rounds.
        auto fixed_of = [&](const by_round &kind) {
            return scaled(per_round({kind, decode, write, start}, [&](const auto &r) {
                return value(*r[0], "total") - floor_sum(*r[1], *r[2], *r[3]);
            }), ms);
        };
        auto ratio_to_floors = [&](const by_round &kind) {
            return per_round({kind, decode, write, start},
                             [&](const auto &r) { return value(*r[0], "total") / floor_sum(*r[1], *r[2], *r[3]); });
        };
        // The factor sets the unit: ms for keys in microseconds, 1 / mib for keys in bytes.
        auto of = [&](const by_round &kind, const char *key, double factor) {
            return scaled(over(kind, [&](const sample &s) { return value(s, key); }), factor);
        };
        std::vector<figure> side_by_side;
        // Pushes the seven figures for "before" first and then the same seven for "after", which
        // is the packed launcher. The pairs hold pointers so that the maps are not copied.
        for (const auto &[name, kind] : {std::pair<const char *, const by_round *>{"before", &before}, {"after", &packed}}) {
            const std::string when = std::string(": ") + name;
            side_by_side.push_back(shown("whole run" + when, of(*kind, "total", ms), "ms"));
            side_by_side.push_back(bounded("fixed cost per run" + when, fixed_of(*kind), "ms", fixed_cost_target_ms, false));
            side_by_side.push_back(bounded("whole run / sum of floors" + when, ratio_to_floors(*kind), "x",
                                           run_to_floor_target, true));
            side_by_side.push_back(shown("until run_code is entered" + when, of(*kind, "to_run_code", ms), "ms"));
            side_by_side.push_back(shown("clean-up: run_code's return to the parent's exit" + when, of(*kind, "cleanup", ms), "ms"));
            side_by_side.push_back(shown("parent, peak working set" + when, of(*kind, "parent_peak_ws", 1 / mib), "MiB"));
            side_by_side.push_back(shown("child, private at run_code's entry" + when, of(*kind, "child_private", 1 / mib), "MiB"));
        }
        summary.sections.push_back({"Before and after: the launcher given as before, around the same block, in the "
                                    "same rounds", side_by_side});
        // Set only when there are before samples. format_scale_table takes a before_run_ms above 0
        // as the sign that a point has them.
        summary.point.before_run_ms = of(before, "total", ms).median;
        summary.point.before_ratio = ratio_to_floors(before).median;
        summary.point.before_fixed_ms = fixed_of(before).median;
    }

    // Memory.
    const double block_bytes = number_fact(facts, "block_bytes");
    const uint64_t file_alignment = (uint64_t)number_fact(facts, "file_alignment");
    // An alignment of 512 leaves a remainder of 512, so the image counts as copied; 4096 leaves 0
    // and counts as mapped. This one answer decides whether the payload is taken off the private
    // memory below, how the block's line is worded and whether a note is added.
    const bool image_copied = file_alignment % page_bytes != 0;
    const double payload_private = image_copied ? block_bytes : 0;
    // A page of the decoder's window is resident only once written, and no
    // more of it is written than the content holds: the window counted is
    // the one the stream declares, or the content where that is smaller.
    const double content_bytes = number_fact(facts, "content_bytes");
    const double declared_window = number_fact(facts, "window_bytes");
    // A stream that declares 128 MiB for 1 MiB of content counts as 1 MiB. Subtracting the full
    // 128 would drive the parent's remainder far below zero and hide what it really uses.
    const double window_used = std::min(declared_window, content_bytes);
    auto mem = [&](const by_round &kind, const std::function<double(const sample &)> &f) {
        return scaled(over(kind, f), 1 / mib);
    };
    // With 150 MiB private at the walk's end, a window of 128 and a copied block of 20, the
    // remainder is 2 MiB, within the target of 4. For a mapped image nothing is taken off for the
    // block.
    spread parent_beyond = mem(traced, [&](const sample &s) {
        return value(s, "walk_private") - window_used - payload_private;
    });
    // No window is taken off here: the decoder's memory is measured in the parent, and the child's
    // figure is reduced by a copied payload alone.
    spread child_beyond = mem(packed, [&](const sample &s) { return value(s, "child_private") - payload_private; });
    summary.sections.push_back(
        {"Memory (MiB; private = resident anonymous memory of the Wine process)",
         {shown("parent, peak working set (packed, seen from the child)", mem(packed, [&](const sample &s) { return value(s, "parent_peak_ws"); }), "MiB"),
          shown("parent, private at the walk's end (traced)", mem(traced, [&](const sample &s) { return value(s, "walk_private"); }), "MiB"),
          shown("decoder: window and buffers (ZSTD_sizeof_DCtx)", mem(traced, [&](const sample &s) { return value(s, "decoder_bytes"); }), "MiB"),
          shown("window the stream declares", single(declared_window / mib), "MiB"),
          shown("window written: the declared one, or the content where smaller", single(window_used / mib), "MiB"),
          shown(std::string("payload block, ") + (image_copied ? "copied into private memory by the loader" : "mapped from the file"),
                single(block_bytes / mib), "MiB"),
          bounded("parent, private beyond the window and the payload", parent_beyond, "MiB",
                  parent_beyond_target_bytes / mib, false),
          shown("child, private at run_code's entry (packed)", mem(packed, [&](const sample &s) { return value(s, "child_private"); }), "MiB"),
          shown("child, peak working set at run_code's entry (packed)", mem(packed, [&](const sample &s) { return value(s, "child_peak_ws"); }), "MiB"),
          bounded("child, private beyond the payload", child_beyond, "MiB", beyond_target_bytes / mib, false),
          shown("a process that holds nothing, private (Wine's own share)", mem(baseline, [&](const sample &s) { return value(s, "private"); }), "MiB")}});

    // The packer and the image.
    const double stream_bytes = number_fact(facts, "stream_bytes");
    // What the launcher weighs apart from its block: a file of 20,200 KiB around a block of 20,000
    // KiB leaves 200 KiB, within the target.
    const double image_bytes = number_fact(facts, "exe_bytes") - block_bytes;
    const double pack_wall = number_fact(facts, "pack_wall_s");
    const double compress_s = number_fact(facts, "pack_compress_s");
    // The wall time and the steps come from separate facts, so the steps need not add up to it.
    // Except for the reference size handled below, the facts named here are required, and a
    // missing one stops the report.
    std::vector<figure> packer = {
        bounded("packing, wall time (" + fact(facts, "pack_threads") + ")", single(pack_wall), "s", pack_wall_target_s, false),
        shown("packing, processor time of all threads", single(number_fact(facts, "pack_cpu_s")), "s"),
        shown("step by step: compression (reading the files as it goes)", single(compress_s), "s"),
        shown("step by step: folder scan and checks", single(number_fact(facts, "pack_scan_s")), "s"),
        shown("step by step: completing the image", single(number_fact(facts, "pack_complete_s")), "s"),
        shown("step by step: writing the launcher", single(number_fact(facts, "pack_write_s")), "s"),
        bounded("everything but compression", single(number_fact(facts, "pack_rest_s")), "s", pack_rest_target_s, false),
        shown("content stream (MiB)", single(stream_bytes / mib), "MiB")};
    // The comparison is left out when no reference was made. With one, a stream of 102 MiB against
    // a reference of 100 is 2.0 % beyond it; a smaller stream gives a negative figure, which also
    // meets the bound.
    if (facts.count("reference_bytes") != 0) {
        const double reference_bytes = number_fact(facts, "reference_bytes");
        packer.push_back(shown("zstd -19 --long=27 of the same content (MiB)", single(reference_bytes / mib), "MiB"));
        packer.push_back(bounded("content stream beyond zstd -19 --long=27", single((stream_bytes / reference_bytes - 1) * 100),
                                 "%", stream_excess_target * 100, true));
    }
    packer.push_back(bounded("launcher image without payload", single(image_bytes / 1024), "KiB", image_target_bytes / 1024, false));
    summary.sections.push_back({"Packer and image", packer});

    // Plot: the traced run's split beside the floors, on one scale.
    traced_split median_split = {part(&traced_split::start).median, part(&traced_split::decode).median,
                                 part(&traced_split::write).median, part(&traced_split::cleanup).median,
                                 part(&traced_split::application).median, part(&traced_split::measuring).median,
                                 traced_own.median};
    // The names are keys: colour_of looks up the colour by them and the legend pairs them with
    // floor_parts, so a name changed here has to change in those places as well. Measuring is
    // added to the application so that the bar leaves no part of the run out.
    summary.run_parts = {{"start/exit", median_split.start}, {"decode", median_split.decode},
                         {"write", median_split.write},      {"clean-up", median_split.cleanup},
                         {"application", median_split.application + median_split.measuring},
                         {"launcher's own", median_split.own}};
    // The floors have no application and no work of a launcher's own, so those two names are
    // absent and the legend shows a single number for them.
    summary.floor_parts = {{"start/exit", floor_start.median}, {"decode", floor_decode.median},
                           {"write", floor_write.median},      {"clean-up", floor_delete.median}};
    summary.packed_run_ms = run.median;
    summary.floor_sum_ms = floors.median;

    // A label given in the facts wins over the point's name, and "corpus" stands in when neither
    // is there. A key that is present but empty does not fall through to the next: fact throws.
    summary.point.name = facts.count("label") != 0   ? fact(facts, "label")
                         : facts.count("point") != 0 ? fact(facts, "point")
                                                     : "corpus";
    summary.point.files = number_fact(facts, "files");
    summary.point.content_bytes = content_bytes;
    // Counts the packed rounds. Ratios and fixed costs may rest on fewer, as per_round leaves out
    // rounds in which a floor is lacking.
    summary.point.rounds = static_cast<double>(packed.size());
    summary.point.run_ms = run.median;
    summary.point.floors_ms = floors.median;
    summary.point.ratio = run_ratio.median;
    summary.point.fixed_ms = fixed_cost.median;
    summary.point.own_ms = traced_own.median;
    // From here on a point carries medians alone; the ranges stay in the full table and do not
    // reach the scale table.
    summary.point.walk_private_mib = mem(traced, [&](const sample &s) { return value(s, "walk_private"); }).median;
    summary.point.window_mib = declared_window / mib;
    summary.point.pack_s = pack_wall;
    summary.point.compress_s = compress_s;
    summary.point.rest_s = number_fact(facts, "pack_rest_s");

    summary.notes.push_back(std::to_string(packed.size()) + " rounds after one warm-up round; every round runs each " +
                            "measurement once, in an order that turns by one place per round.");
    summary.notes.push_back("tree: " + fact(facts, "files") + " files, " +
                            format_number(number_fact(facts, "content_bytes") / mib, 1) + " MiB of content; " +
                            fact(facts, "cores") + " cores.");
    if (image_copied)
        summary.notes.push_back("the image's file alignment (" + std::to_string(file_alignment) +
                                " bytes) is no multiple of the page size, so Wine reads the whole image, payload "
                                "included, into private memory of the parent and of the child.");
    // One note is enough, so the loop stops at the first round that paused, which is the
    // lowest-numbered one since the map is ordered by round.
    for (const auto &[round, s] : traced)
        if (value(*s, "sleep_calls") > 0) {
            summary.notes.push_back("the clean-up paused for a retry in round " + std::to_string(round) +
                                    ": a removal attempt failed.");
            break;
        }
    return summary;
}

// Goes over the figures twice, first to find the widest label and value and then to print, so that
// the columns line up across all sections and not just within one.
std::string format_table(const bench_summary &summary)
{
    size_t label_width = 0, value_width = 0;
    for (const auto &[title, figures] : summary.sections)
        for (const figure &f : figures) {
            label_width = std::max(label_width, f.label.size());
            // Measures the same text that is printed below, the value, a space and the unit.
            // Because of that value_width is at least as long as each shown value, and the
            // unsigned subtraction in the padding cannot wrap round; a change to one text must be
            // made to the other.
            value_width = std::max(value_width, format_spread(f.value, f.unit).size() + f.unit.size() + 1);
        }
    std::ostringstream out;
    for (const auto &[title, figures] : summary.sections) {
        out << "\n" << title << "\n";
        for (const figure &f : figures) {
            std::string shown_value = format_spread(f.value, f.unit) + " " + f.unit;
            out << "  " << f.label << std::string(label_width - f.label.size() + 2, ' ') << shown_value;
            // Figures made by shown have an empty target and end after their value, without
            // trailing blanks. The padding is added only when a target follows.
            if (!f.target.empty())
                out << std::string(value_width - shown_value.size() + 2, ' ') << "target " << f.target << "  "
                    << (f.met ? "met" : "MISSED");
            out << "\n";
        }
    }
    if (!summary.notes.empty()) {
        out << "\nNotes\n";
        for (const std::string &n : summary.notes)
            out << "  " << n << "\n";
    }
    return out.str();
}

namespace {

// Escapes character by character, so an ampersand it has just written is not escaped again. Quotes
// are left alone, which suits text between tags but not the value of an attribute.
std::string svg_text(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The keys are the part names that summarise gives; an unknown name gets grey instead of failing.
// render_scale_svg borrows two of these colours, and its caption calls them blue and yellow, so a
// change here has to be carried over there.
const char *colour_of(const std::string &part)
{
    static const std::map<std::string, const char *> colours = {
        {"start/exit", "#8da0cb"}, {"decode", "#66c2a5"},     {"write", "#fc8d62"},
        {"clean-up", "#e78ac3"},   {"application", "#a6d854"}, {"launcher's own", "#ffd92f"},
    };
    auto it = colours.find(part);
    return it == colours.end() ? "#b3b3b3" : it->second;
}

} // namespace

// Draws the traced run and the floors as two stacked bars on one time scale, then lays the packed
// run and its target over them as upright lines, with a legend below. Positions are pixels in a
// fixed picture of 900 by 320.
std::string render_svg(const bench_summary &summary)
{
    const double left = 150, bar_width = 640, bar_height = 46, top = 70;
    double total_run = 0, total_floor = 0;
    for (const auto &p : summary.run_parts)
        total_run += p.second;
    for (const auto &p : summary.floor_parts)
        total_floor += p.second;
    // The longest of the things drawn sets the scale, so both bars and both lines fit: a run of 50
    // ms and floors of 48 ms give 55.2, from the target line. The 1.0 keeps x_of from dividing by
    // zero when the figures are all zero.
    double scale_ms = std::max({total_run, total_floor * run_to_floor_target, summary.packed_run_ms, 1.0});
    // With a scale of 64 ms, a time of 32 ms lies at 150 + 320 = 470, the middle of the bar's 640
    // pixels.
    auto x_of = [&](double ms) { return left + ms / scale_ms * bar_width; };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"320\" font-family=\"sans-serif\" "
           "font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"20\" y=\"28\" font-size=\"15\">Launcher run under Wine, split by kind of work, beside its "
           "floors (medians, ms)</text>\n";
    auto bar = [&](const std::vector<std::pair<std::string, double>> &parts, double y, const std::string &label) {
        svg << "<text x=\"20\" y=\"" << y + bar_height / 2 + 4 << "\">" << svg_text(label) << "</text>\n";
        double at = 0;
        for (const auto &[name, ms] : parts) {
            // The launcher's own work is a remainder and may come out negative, which would make a
            // rectangle of negative width. Such a part is not drawn and does not move the next
            // one.
            if (ms <= 0)
                continue;
            double x = x_of(at), w = x_of(at + ms) - x;
            svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << bar_height
                << "\" fill=\"" << colour_of(name) << "\" stroke=\"white\"><title>" << svg_text(name) << ": "
                << format_number(ms, 1) << " ms</title></rect>\n";
            // A number is written inside its part only where there is room. Narrower parts still
            // have it in the title that appears under the pointer, and in the legend.
            if (w > 34)
                svg << "<text x=\"" << x + w / 2 << "\" y=\"" << y + bar_height / 2 + 4
                    << "\" text-anchor=\"middle\" font-size=\"11\">" << format_number(ms, 0) << "</text>\n";
            at += ms;
        }
        // The figure at the bar's end is the sum of the parts drawn, which are medians taken one
        // by one, so it can differ from the median of the whole run in the table.
        svg << "<text x=\"" << x_of(at) + 6 << "\" y=\"" << y + bar_height / 2 + 4 << "\">" << format_number(at, 0)
            << " ms</text>\n";
    };
    // The first bar covers heights 70 to 116 and the second 140 to 186; the upright lines run from
    // 62 to 194 and so cross both.
    bar(summary.run_parts, top, "launcher (traced)");
    bar(summary.floor_parts, top + bar_height + 24, "floors");

    // The packed launcher's whole run and the target on it.
    double y0 = top - 8, y1 = top + 2 * bar_height + 32;
    svg << "<line x1=\"" << x_of(summary.packed_run_ms) << "\" x2=\"" << x_of(summary.packed_run_ms) << "\" y1=\"" << y0
        << "\" y2=\"" << y1 << "\" stroke=\"black\" stroke-width=\"2\"/>\n"
        << "<text x=\"" << x_of(summary.packed_run_ms) << "\" y=\"" << y1 + 14
        << "\" text-anchor=\"middle\" font-size=\"11\">packed launcher " << format_number(summary.packed_run_ms, 0)
        << " ms</text>\n";
    // The label's 1.15 is plain text, so a change to run_to_floor_target has to be repeated in it.
    // The scale above already leaves room for this line.
    double target_x = x_of(summary.floor_sum_ms * run_to_floor_target);
    svg << "<line x1=\"" << target_x << "\" x2=\"" << target_x << "\" y1=\"" << y0 << "\" y2=\"" << y1
        << "\" stroke=\"#d62728\" stroke-dasharray=\"5,3\" stroke-width=\"2\"/>\n"
        << "<text x=\"" << target_x << "\" y=\"" << y0 - 4 << "\" text-anchor=\"middle\" font-size=\"11\" "
        << "fill=\"#d62728\">target: 1.15 × floors</text>\n";

    // Legend: each part with the launcher's and the floor's figure.
    double lx = 20, ly = 262;
    // Pairs a part with its floor by name: a decode of 12 ms over a floor of 10 reads "decode 12 /
    // 10". Parts without a floor keep the single number.
    for (const auto &[name, ms] : summary.run_parts) {
        std::string text = name + " " + format_number(ms, 0);
        for (const auto &[floor_name, floor_ms] : summary.floor_parts)
            if (floor_name == name)
                text += " / " + format_number(floor_ms, 0);
        svg << "<rect x=\"" << lx << "\" y=\"" << ly << "\" width=\"14\" height=\"14\" fill=\"" << colour_of(name)
            << "\"/>\n<text x=\"" << lx + 19 << "\" y=\"" << ly + 12 << "\">" << svg_text(text) << "</text>\n";
        // SVG does not report text widths here, so the step is an estimate of 6.6 pixels a
        // character plus 34 for the box and the gaps: "write 8 / 7" has 11 characters and moves
        // the next entry on by 106.6.
        lx += 34 + 6.6 * static_cast<double>(text.size());
    }
    svg << "<text x=\"20\" y=\"" << ly + 36 << "\" font-size=\"11\" fill=\"#555\">Legend: launcher / floor, ms. "
        << "The launcher's bar is its traced twin; the black line is the packed launcher's whole run.</text>\n";
    svg << "</svg>\n";
    return svg.str();
}

namespace {

// The figures of a point by key, the one list both directions use.
std::vector<std::pair<const char *, double point_figures::*>> point_fields()
{
    // An entry added here is written by format_point and from then on required by parse_point, so
    // a summary.txt written before the change can no longer be read and its point has to be summed
    // up again. The name is not in the list because it is text and not a number.
    return {{"files", &point_figures::files},
            {"content_bytes", &point_figures::content_bytes},
            {"rounds", &point_figures::rounds},
            {"run_ms", &point_figures::run_ms},
            {"floors_ms", &point_figures::floors_ms},
            {"ratio", &point_figures::ratio},
            {"fixed_ms", &point_figures::fixed_ms},
            {"own_ms", &point_figures::own_ms},
            {"walk_private_mib", &point_figures::walk_private_mib},
            {"window_mib", &point_figures::window_mib},
            {"pack_s", &point_figures::pack_s},
            {"compress_s", &point_figures::compress_s},
            {"rest_s", &point_figures::rest_s},
            {"before_run_ms", &point_figures::before_run_ms},
            {"before_ratio", &point_figures::before_ratio},
            {"before_fixed_ms", &point_figures::before_fixed_ms}};
}

} // namespace

// Writes the key=value lines that parse_facts reads, with the name first. The before figures are
// written even for a point without an earlier launcher, as parse_point asks for their keys
// regardless.
std::string format_point(const point_figures &point)
{
    std::ostringstream out;
    out << "point=" << point.name << "\n";
    char text[64];
    for (const auto &[key, member] : point_fields()) {
        // Six significant digits are kept, so 123,456,789 bytes are written as 1.23457e+08. strtod
        // reads that form back, and the loss is far below what the scale table prints.
        snprintf(text, sizeof text, "%.6g", point.*member);
        out << key << "=" << text << "\n";
    }
    return out.str();
}

// The reverse of format_point, over the same list of fields. A key that is absent or not a number
// throws with its name, so an incomplete summary cannot enter the scale table as zeros.
point_figures parse_point(std::istream &in)
{
    std::map<std::string, std::string> facts = parse_facts(in);
    point_figures point;
    point.name = fact(facts, "point");
    for (const auto &[key, member] : point_fields())
        point.*member = number_fact(facts, key);
    return point;
}

std::string format_scale_table(const std::vector<point_figures> &points)
{
    std::ostringstream out;
    out << "\nScale: each point's run against its floors (medians; fixed cost = whole run - sum of floors;\n"
        << "targets: ratio <= " << format_number(run_to_floor_target, 2) << "x, fixed < "
        << format_number(fixed_cost_target_ms, 0) << " ms)\n";
    // Decided over all points before anything is printed: if one point has an earlier launcher's
    // figures, header and rows get the extra columns throughout, so that the table stays aligned.
    bool any_before = false;
    for (const point_figures &p : points)
        any_before = any_before || p.before_run_ms > 0;
    char line[512];
    // The header's widths include the units of the rows. Content is 10 wide for a number of 6 and
    // " MiB"; fixed is 16 wide for a number of 6, " ms", a space and 6 for the verdict. A change
    // to a row's format needs the same change here.
    snprintf(line, sizeof line, "  %-17s %7s %10s %7s %10s %10s %8s %16s %8s %9s %8s %9s %8s%s\n", "point", "files",
             "content", "rounds", "run", "floors", "ratio", "fixed", "own", "private", "pack", "compress", "rest",
             any_before ? "   before: run      ratio    fixed" : "");
    out << line;
    for (const point_figures &p : points) {
        // Stays empty when no point has before figures, so the row's format can end in the same
        // field either way.
        char before[96] = "";
        if (any_before)
            snprintf(before, sizeof before, "   %8.1f ms %7.3fx %6.1f ms", p.before_run_ms, p.before_ratio,
                     p.before_fixed_ms);
        snprintf(line, sizeof line,
                 "  %-17s %7.0f %6.1f MiB %7.0f %7.1f ms %7.1f ms %7.3fx %6.1f ms %-6s %5.1f ms %5.1f MiB %6.2f s %7.2f s "
                 "%6.3f s%s\n",
                 p.name.c_str(), p.files, p.content_bytes / mib, p.rounds, p.run_ms, p.floors_ms, p.ratio, p.fixed_ms,
                 p.fixed_ms < fixed_cost_target_ms ? "met" : "MISSED", p.own_ms, p.walk_private_mib, p.pack_s,
                 p.compress_s, p.rest_s, before);
        out << line;
    }
    out << "\n  own: the launcher's own work in the traced run (what the timed calls and process starts leave over);\n"
        << "  private: the parent's private memory at the walk's end; pack: `mervax-pack build`, wall; compress\n"
        << "  and rest: the same packing step by step, compression (reading as it goes) and everything else.\n";
    return out.str();
}

std::string render_scale_svg(const std::vector<point_figures> &points)
{
    // Each run drawn against its own floors (1.0): the floors' part and the
    // fixed cost's, so that points of 1 MB and of 500 MB share one scale.
    const double left = 110, width = 560, row = 34, top = 60;
    // Starting from the target and not from 0 keeps the target line inside the picture even when
    // all points stay below it.
    double largest = run_to_floor_target;
    for (const point_figures &p : points)
        largest = std::max(largest, p.ratio);
    // Rounds up to the next quarter: 1.15 times 4 is 4.6, raised to 5, which gives 1.25. On that
    // scale x_of puts the floors' line at 110 + 448 = 558.
    largest = std::ceil(largest * 4) / 4;
    auto x_of = [&](double ratio) { return left + ratio / largest * width; };
    // The picture grows with the number of points: three rows of 34 between margins of 60 make
    // 222.
    const double height = top + row * static_cast<double>(points.size()) + 60;

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"" << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"20\" y=\"28\" font-size=\"15\">Whole run against the sum of its floors, per point (medians)</text>\n";
    double y = top;
    for (const point_figures &p : points) {
        // A ratio of 1.1 gives a blue bar up to 1.0 and a yellow one from there to 1.1. A run
        // faster than its floors, say 0.9, gets a blue bar that ends at 0.9 and no yellow, since
        // its width would be negative.
        double floor_end = x_of(std::min(1.0, p.ratio));
        svg << "<text x=\"20\" y=\"" << y + 17 << "\">" << svg_text(p.name) << "</text>\n"
            << "<rect x=\"" << left << "\" y=\"" << y << "\" width=\"" << floor_end - left << "\" height=\"24\" fill=\""
            << colour_of("start/exit") << "\"><title>floors: " << format_number(p.floors_ms, 1) << " ms</title></rect>\n";
        if (p.ratio > 1)
            svg << "<rect x=\"" << floor_end << "\" y=\"" << y << "\" width=\"" << x_of(p.ratio) - floor_end
                << "\" height=\"24\" fill=\"" << colour_of("launcher's own") << "\"><title>fixed cost: "
                << format_number(p.fixed_ms, 1) << " ms</title></rect>\n";
        // Placed to the right of whichever reaches further, the bar or the floors' line, so the
        // text does not lie across that line when a ratio is below 1.
        svg << "<text x=\"" << x_of(std::max(p.ratio, 1.0)) + 6 << "\" y=\"" << y + 17 << "\">"
            << format_number(p.ratio, 2) << " x, fixed " << format_number(p.fixed_ms, 1) << " ms of "
            << format_number(p.run_ms, 1) << " ms</text>\n";
        y += row;
    }
    // Drawn after the rows because y then holds the bottom of the last one, and so that the lines
    // lie over the bars. Comparing r with 1.0 is exact here, as the value comes straight from the
    // list.
    for (double r : {1.0, run_to_floor_target}) {
        svg << "<line x1=\"" << x_of(r) << "\" x2=\"" << x_of(r) << "\" y1=\"" << top - 8 << "\" y2=\"" << y
            << "\" stroke=\"" << (r == 1.0 ? "black" : "#d62728") << "\" stroke-dasharray=\"5,3\"/>\n"
            << "<text x=\"" << x_of(r) << "\" y=\"" << top - 12 << "\" text-anchor=\"middle\" font-size=\"11\">"
            << format_number(r, 2) << " x</text>\n";
    }
    // The 1.15 and the colour names in this caption are plain text and have to follow
    // run_to_floor_target and colour_of by hand.
    svg << "<text x=\"20\" y=\"" << y + 24 << "\" font-size=\"11\" fill=\"#555\">Blue: the floors (1.0); yellow: the "
        << "fixed cost per run beyond them. Dashed red: the target of 1.15 x the floors.</text>\n</svg>\n";
    return svg.str();
}
