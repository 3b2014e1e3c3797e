// Laying out the scale points from the corpus.
#include "scale_points.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct corpus_file {
    std::string name; // relative, '/' between components
    fs::path path;
    uint64_t size;
};

// The corpus's non-empty regular files in byte order of their names, so
// that a point is the same whatever order the file system lists them in.
std::vector<corpus_file> corpus_files(const fs::path &root)
{
    std::vector<corpus_file> files;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.file_size() > 0)
            files.push_back({fs::relative(e.path(), root).generic_string(), e.path(), e.file_size()});
    if (files.empty())
        throw std::runtime_error("the corpus " + root.string() + " holds no file with content");
    std::sort(files.begin(), files.end(), [](const corpus_file &a, const corpus_file &b) { return a.name < b.name; });
    return files;
}

// The first `count` bytes of a corpus file (all of it at most) written to
// `to`; only those bytes are read.
void copy_head(const corpus_file &from, uint64_t count, const fs::path &to)
{
    fs::create_directories(to.parent_path());
    std::ifstream in(from.path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + from.path.string());
    std::vector<char> bytes(static_cast<size_t>(std::min(count, from.size)));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<size_t>(in.gcount()) != bytes.size())
        throw std::runtime_error(from.path.string() + " is shorter than it was when listed");
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + to.string());
}

} // namespace

void lay_out_size(uint64_t total, const fs::path &corpus, const fs::path &dir)
{
    std::vector<corpus_file> files = corpus_files(corpus);
    uint64_t laid = 0;
    for (size_t i = 0; laid < total; i++) {
        const corpus_file &f = files[i % files.size()];
        size_t round = i / files.size();
        fs::path to = dir / (round == 0 ? f.name : "again-" + std::to_string(round) + "/" + f.name);
        uint64_t count = std::min(f.size, total - laid);
        copy_head(f, count, to);
        laid += count;
    }
}

void lay_out_files(uint64_t count, const fs::path &corpus, const fs::path &dir)
{
    constexpr uint64_t head_bytes = 4096;
    std::vector<corpus_file> files = corpus_files(corpus);
    for (uint64_t i = 0; i < count; i++) {
        const corpus_file &f = files[i % files.size()];
        char folder[64];
        snprintf(folder, sizeof folder, "d%03llu/f%05llu-", (unsigned long long)(i / 100), (unsigned long long)i);
        copy_head(f, head_bytes, dir / (folder + f.path.filename().string()));
    }
}

