// Replays saved fuzz inputs through a fuzz target without the fuzzer: every
// file named on the command line, or found in a directory named there, goes
// to LLVMFuzzerTestOneInput once, in an allocation of exactly its size. A
// broken expectation aborts, as under the fuzzer; no input found is a failure
// too, so a missing corpus cannot pass for a clean one.
//
//   replay_X [--generate COUNT --seed SEED --keep FILE] INPUT...
//
// --generate then runs COUNT more inputs made from the saved ones by a fixed
// sequence of mutations from SEED: the same corpus and seed give the same
// inputs on every machine, however fast it is, so a failure in the test run
// is never one of chance. Each generated input is written to FILE before it
// runs, so the one that failed is there to replay.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void collect(const std::string &path, std::vector<std::string> &files)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        exit(1);
    }
    if (!S_ISDIR(info.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR *directory = opendir(path.c_str());
    if (directory == NULL) {
        fprintf(stderr, "replay: cannot list %s\n", path.c_str());
        exit(1);
    }
    std::vector<std::string> names;
    while (struct dirent *item = readdir(directory))
        if (item->d_name[0] != '.')
            names.push_back(item->d_name);
    closedir(directory);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        collect(path + "/" + name, files);
}

// splitmix64: a small generator whose sequence depends on the seed alone.
static uint64_t next_random(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

static size_t below(uint64_t &state, size_t bound) { return bound == 0 ? 0 : (size_t)(next_random(state) % bound); }

// Inputs longer than this are cut: the targets read short structured inputs
// (the fuzzers' own default limit is 4096 bytes).
static const size_t generated_max_bytes = 4096;

// One input made from a saved one (or, now and then, from nothing) by one to
// four of the mutations that libFuzzer's own mutator uses most: a byte
// changed, bytes inserted or erased, a run copied, an edge value written,
// and the tail of another saved input spliced on.
static std::vector<unsigned char> generate(uint64_t &state, const std::vector<std::vector<unsigned char>> &saved)
{
    std::vector<unsigned char> input;
    if (below(state, 16) != 0)
        input = saved[below(state, saved.size())];
    int mutations = 1 + (int)below(state, 4);
    for (int m = 0; m < mutations; m++) {
        size_t at = below(state, input.size() + 1);
        switch (below(state, 7)) {
        case 0:
            if (at < input.size())
                input[at] ^= (unsigned char)(1u << below(state, 8));
            break;
        case 1:
            if (at < input.size())
                input[at] = (unsigned char)next_random(state);
            break;
        case 2:
            input.insert(input.begin() + (ptrdiff_t)at, 1 + below(state, 8), (unsigned char)next_random(state));
            break;
        case 3: {
            size_t count = 1 + below(state, 8);
            if (at + count <= input.size())
                input.erase(input.begin() + (ptrdiff_t)at, input.begin() + (ptrdiff_t)(at + count));
            break;
        }
        case 4: {
            static const unsigned char edges[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
            if (at < input.size())
                input[at] = edges[below(state, sizeof edges)];
            break;
        }
        case 5: {
            size_t from = below(state, input.size() + 1);
            size_t count = below(state, input.size() - from + 1);
            std::vector<unsigned char> run(input.begin() + (ptrdiff_t)from, input.begin() + (ptrdiff_t)(from + count));
            input.insert(input.begin() + (ptrdiff_t)at, run.begin(), run.end());
            break;
        }
        default: {
            const std::vector<unsigned char> &other = saved[below(state, saved.size())];
            size_t from = below(state, other.size() + 1);
            input.resize(at);
            input.insert(input.end(), other.begin() + (ptrdiff_t)from, other.end());
            break;
        }
        }
    }
    if (input.size() > generated_max_bytes)
        input.resize(generated_max_bytes);
    return input;
}

static std::vector<unsigned char> read_file(const std::string &file)
{
    FILE *in = fopen(file.c_str(), "rb");
    if (in == NULL) {
        fprintf(stderr, "replay: cannot open %s\n", file.c_str());
        exit(1);
    }
    std::vector<unsigned char> content;
    unsigned char chunk[65536];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, in)) > 0;)
        content.insert(content.end(), chunk, chunk + got);
    fclose(in);
    return content;
}

static void write_file(const std::string &file, const std::vector<unsigned char> &content)
{
    FILE *out = fopen(file.c_str(), "wb");
    if (out == NULL || fwrite(content.data(), 1, content.size(), out) != content.size() || fclose(out) != 0) {
        fprintf(stderr, "replay: cannot write %s\n", file.c_str());
        exit(1);
    }
}

// In an allocation of exactly its size, so that the sanitizer sees a read
// one byte past the input.
static void run_one(const std::vector<unsigned char> &content)
{
    unsigned char *exact = (unsigned char *)malloc(content.size());
    if (!content.empty())
        memcpy(exact, content.data(), content.size());
    LLVMFuzzerTestOneInput(exact, content.size());
    free(exact);
}

static unsigned long long number_argument(const char *option, const char *text)
{
    char *end = NULL;
    unsigned long long value = text == NULL ? 0 : strtoull(text, &end, 10);
    if (text == NULL || *text == 0 || *end != 0) {
        fprintf(stderr, "replay: %s needs a number\n", option);
        exit(2);
    }
    return value;
}

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    unsigned long long generated = 0, seed = 0;
    std::string keep;
    for (int i = 1; i < argc; i++) {
        std::string argument = argv[i];
        if (argument == "--generate")
            generated = number_argument("--generate", argv[++i]);
        else if (argument == "--seed")
            seed = number_argument("--seed", argv[++i]);
        else if (argument == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else
            collect(argument, files);
    }
    if (files.empty()) {
        fprintf(stderr, "replay: no inputs given\n");
        return 1;
    }
    if (generated != 0 && keep.empty()) {
        fprintf(stderr, "replay: --generate needs --keep FILE\n");
        return 2;
    }
    std::vector<std::vector<unsigned char>> saved;
    size_t bytes = 0;
    for (const std::string &file : files) {
        saved.push_back(read_file(file));
        fprintf(stderr, "replay: %s\n", file.c_str());
        run_one(saved.back());
        bytes += saved.back().size();
    }
    printf("replay: %zu inputs (%zu bytes) passed\n", files.size(), bytes);
    if (generated == 0)
        return 0;
    uint64_t state = seed;
    for (unsigned long long n = 0; n < generated; n++) {
        std::vector<unsigned char> input = generate(state, saved);
        write_file(keep, input);
        run_one(input);
    }
    printf("replay: %llu generated inputs (seed %llu) passed; the last is in %s\n", generated, seed, keep.c_str());
    return 0;
}
