// bench-payload: the benchmark's host-side work on packed launchers.
//
// split EXE DIR: takes a packed launcher apart. Writes into DIR the payload
// block as it is (block.bin), its content stream (stream.zst, for the
// decoding floor), the decoded content (content.bin, for the writing floor
// and the reference compression) and the index (list.tsv: "SIZE<tab>NAME" a
// line); prints the figures found as key=value lines on standard output.
//
// twin EXE PREBUILT OUT: completes another prebuilt launcher image (the
// traced one) around EXE's payload block, with EXE's texts, options and
// cache settings, into OUT.
//
// pack-split APP_DIR LIBRARY PREBUILT OUT: packs APP_DIR as `mervax-pack
// build` does, step by step with the packer's own functions, and prints how
// long each step took: the folder scan and checks, the compression (which
// reads the files as it goes), the completion of the image and the write.
//
// lay-out size BYTES CORPUS DIR, lay-out files COUNT CORPUS DIR: lays out
// one scale point in DIR from the corpus, the same bytes for the same
// corpus (scale_points.h).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher_image.h"
#include "scale_points.h"
#include "tools/pack/folder/app_folder.h"
#include "tools/pack/host/output_file.h"
#include "tools/pack/host/pack_error.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/image/pe_writer.h"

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

int split(const std::string &exe, const std::string &dir)
{
    std::vector<unsigned char> bytes = read_file(exe);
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
           "file_alignment=%u\nsection_alignment=%u\nwindow_bytes=%llu\n",
           bytes.size(), (unsigned long long)image.block_size, (unsigned long long)image.index_length,
           (unsigned long long)image.stream_length, image.files.size(), (unsigned long long)image.content_bytes,
           image.file_alignment, image.section_alignment, (unsigned long long)image.window_bytes);
    return 0;
}

// The traced launcher differs from the packed one in its code only: same
// block, same texts. Its version resource carries the product and version,
// which is all the run could look at.
int twin(const std::string &exe, const std::string &prebuilt, const std::string &out)
{
    std::vector<unsigned char> bytes = read_file(exe);
    const finished_launcher f = read_finished_launcher(bytes.data(), bytes.size());
    launcher_settings settings;
    settings.target_spec = f.target_spec;
    settings.product = f.product;
    settings.version = f.version;
    settings.version_resource.product_name = f.product;
    settings.version_resource.product_version = f.version;
    // The options and the cache's settings too: a twin of a cached launcher
    // is a cached launcher.
    settings.options = f.options;
    settings.cache_spec = f.cache_spec;
    settings.entry_digests = f.entry_digests;
    const launcher_parts parts = complete_launcher_parts(read_file(prebuilt), settings,
                                                         bytes.data() + f.block_offset, (size_t)f.block_size);
    write_pieces_atomically(out, {{parts.head.data(), parts.head.size()},
                                  {bytes.data() + f.block_offset, (size_t)f.block_size},
                                  {parts.tail.data(), parts.tail.size()}},
                            true);
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int pack_split(const std::string &app_dir, const std::string &library, const std::string &prebuilt_path,
               const std::string &out)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point began = clock::now();
    const std::vector<unsigned char> prebuilt = read_file(prebuilt_path);
    launcher_settings settings;
    settings.target_spec = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
    settings.product = settings.version_resource.product_name = u"Bench";
    settings.version = settings.version_resource.product_version = u"1.0";
    std::vector<pack_entry> entries = scan_app_folder(app_dir, library);
    if (auto problem = application_library_problem(read_entry(entries.front())))
        throw pack_error("application library: " + *problem);
    const double scan_s = seconds_since(began);

    clock::time_point t = clock::now();
    compress_settings compression;
    std::vector<unsigned char> block = build_block(entries, compression);
    const double compress_s = seconds_since(t);

    t = clock::now();
    const launcher_parts parts = complete_launcher_parts(prebuilt, settings, block.data(), block.size());
    const double complete_s = seconds_since(t);

    t = clock::now();
    write_pieces_atomically(out, {{parts.head.data(), parts.head.size()}, {block.data(), block.size()},
                                  {parts.tail.data(), parts.tail.size()}},
                            true);
    const double write_s = seconds_since(t);

    uint64_t content = 0;
    for (const pack_entry &e : entries)
        content += e.size;
    printf("pack_files=%zu\npack_content_bytes=%llu\npack_block_bytes=%zu\n", entries.size(),
           (unsigned long long)content, block.size());
    printf("pack_scan_s=%.4f\npack_compress_s=%.4f\npack_complete_s=%.4f\npack_write_s=%.4f\n", scan_s, compress_s,
           complete_s, write_s);
    printf("pack_rest_s=%.4f\n", scan_s + complete_s + write_s);
    return 0;
}

uint64_t count_argument(const char *text)
{
    char *end = nullptr;
    unsigned long long n = strtoull(text, &end, 10);
    if (end == text || *end != 0 || n == 0)
        throw image_error(std::string("not a count: ") + text);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "split" && argc == 4)
            return split(argv[2], argv[3]);
        if (command == "twin" && argc == 5)
            return twin(argv[2], argv[3], argv[4]);
        if (command == "pack-split" && argc == 6)
            return pack_split(argv[2], argv[3], argv[4], argv[5]);
        if (command == "lay-out" && argc == 6 && std::string(argv[2]) == "size") {
            lay_out_size(count_argument(argv[3]), argv[4], argv[5]);
            return 0;
        }
        if (command == "lay-out" && argc == 6 && std::string(argv[2]) == "files") {
            lay_out_files(count_argument(argv[3]), argv[4], argv[5]);
            return 0;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "bench-payload %s: %s\n", command.c_str(), e.what());
        return 1;
    }
    fprintf(stderr, "usage: bench-payload split EXE DIR\n"
                    "       bench-payload twin EXE PREBUILT OUT\n"
                    "       bench-payload pack-split APP_DIR LIBRARY PREBUILT OUT\n"
                    "       bench-payload lay-out size|files N CORPUS DIR\n");
    return 2;
}
