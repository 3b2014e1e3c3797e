// Replays saved fuzz inputs through a fuzz target without the fuzzer: every
// file named on the command line, or found in a directory named there, goes
// to LLVMFuzzerTestOneInput once, in an allocation of exactly its size. A
// broken expectation aborts, as under the fuzzer; no input found is a failure
// too, so a missing corpus cannot pass for a clean one.
#include <dirent.h>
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

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++)
        collect(argv[i], files);
    if (files.empty()) {
        fprintf(stderr, "replay: no inputs given\n");
        return 1;
    }
    size_t bytes = 0;
    for (const std::string &file : files) {
        FILE *in = fopen(file.c_str(), "rb");
        if (in == NULL) {
            fprintf(stderr, "replay: cannot open %s\n", file.c_str());
            return 1;
        }
        std::vector<unsigned char> content;
        unsigned char chunk[65536];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, in)) > 0;)
            content.insert(content.end(), chunk, chunk + got);
        fclose(in);
        unsigned char *exact = (unsigned char *)malloc(content.size());
        if (!content.empty())
            memcpy(exact, content.data(), content.size());
        fprintf(stderr, "replay: %s\n", file.c_str());
        LLVMFuzzerTestOneInput(exact, content.size());
        free(exact);
        bytes += content.size();
    }
    printf("replay: %zu inputs (%zu bytes) passed\n", files.size(), bytes);
    return 0;
}
