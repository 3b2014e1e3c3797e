// bench-payload split EXE DIR: takes a packed launcher apart for the
// benchmark. Writes into DIR the payload block as it is (block.bin, for the
// traced launcher's link), its content stream (stream.zst, for the decoding
// floor), the decoded content (content.bin, for the writing floor and the
// reference compression) and the index (list.tsv: "SIZE<tab>NAME" a line);
// prints the figures found as key=value lines on standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher_image.h"

namespace {

std::vector<unsigned char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw image_error("cannot read " + path + ": " + strerror(errno));
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const unsigned char *bytes, size_t count)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes), (std::streamsize)count);
    if (!out.flush())
        throw image_error("cannot write " + path);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || std::string(argv[1]) != "split") {
        fprintf(stderr, "usage: bench-payload split EXE DIR\n");
        return 2;
    }
    try {
        const std::string dir = argv[3];
        std::vector<unsigned char> bytes = read_file(argv[2]);
        launcher_image image = read_launcher_image(bytes);
        const unsigned char *block = bytes.data() + image.block_offset;
        write_file(dir + "/block.bin", block, (size_t)image.block_size);
        write_file(dir + "/stream.zst", block + 16 + image.index_length, (size_t)image.stream_length);
        std::vector<unsigned char> content = decode_content(bytes, image);
        write_file(dir + "/content.bin", content.data(), content.size());
        std::string list;
        for (const indexed_file &f : image.files)
            list += std::to_string(f.size) + "\t" + f.name + "\n";
        write_file(dir + "/list.tsv", reinterpret_cast<const unsigned char *>(list.data()), list.size());

        printf("exe_bytes=%zu\nblock_bytes=%llu\nindex_bytes=%llu\nstream_bytes=%llu\nfiles=%zu\ncontent_bytes=%llu\n"
               "file_alignment=%u\nsection_alignment=%u\n",
               bytes.size(), (unsigned long long)image.block_size, (unsigned long long)image.index_length,
               (unsigned long long)image.stream_length, image.files.size(), (unsigned long long)image.content_bytes,
               image.file_alignment, image.section_alignment);
    } catch (const image_error &e) {
        fprintf(stderr, "bench-payload: %s: %s\n", argv[2], e.what());
        return 1;
    }
    return 0;
}
