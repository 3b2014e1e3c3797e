// bench-report SAMPLES FACTS DIR: sums up one point of a benchmark run.
// Reads the runner's sample lines and the point's facts, prints the table
// with every figure against its target, and writes the same table to
// DIR/figures.txt, the plot of the run's split beside the floors to
// DIR/split.svg and the figures the scale table takes to DIR/summary.txt.
//
// bench-report scale OUT POINT_DIR...: the points side by side, printed and
// written to OUT/scale.txt and OUT/scale.svg.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "report.h"

namespace {

std::ifstream open_input(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return in;
}

void write_output(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

} // namespace

int scale(int argc, char **argv)
{
    std::vector<point_figures> points;
    for (int i = 3; i < argc; i++) {
        std::ifstream in = open_input(std::string(argv[i]) + "/summary.txt");
        points.push_back(parse_point(in));
    }
    std::string table = format_scale_table(points);
    fputs(table.c_str(), stdout);
    const std::string dir = argv[2];
    write_output(dir + "/scale.txt", table);
    write_output(dir + "/scale.svg", render_scale_svg(points));
    printf("\nwritten: %s/scale.txt, %s/scale.svg\n", dir.c_str(), dir.c_str());
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && std::string(argv[1]) == "scale") {
        try {
            return scale(argc, argv);
        } catch (const std::exception &e) {
            fprintf(stderr, "bench-report: %s\n", e.what());
            return 1;
        }
    }
    if (argc != 4) {
        fprintf(stderr, "usage: bench-report SAMPLES FACTS DIR\n       bench-report scale OUT POINT_DIR...\n");
        return 2;
    }
    try {
        std::ifstream samples_in = open_input(argv[1]);
        std::ifstream facts_in = open_input(argv[2]);
        bench_summary summary = summarise(parse_samples(samples_in), parse_facts(facts_in));
        std::string table = format_table(summary);
        fputs(table.c_str(), stdout);
        const std::string dir = argv[3];
        write_output(dir + "/figures.txt", table);
        write_output(dir + "/split.svg", render_svg(summary));
        write_output(dir + "/summary.txt", format_point(summary.point));
        printf("\nwritten: %s/figures.txt, %s/split.svg\n", dir.c_str(), dir.c_str());
    } catch (const std::exception &e) {
        fprintf(stderr, "bench-report: %s\n", e.what());
        return 1;
    }
    return 0;
}
