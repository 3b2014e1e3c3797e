// Whole-or-nothing outputs and the temporary link folder, over the host
// seam's writes, which put each file beside its final name and rename it.
#include "output_file.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "host_files.h"
#include "pack_error.h"

namespace {

// The largest file the link path copies: a launcher image, whose payload
// block is limited to 2 GiB.
constexpr uint64_t largest_copy_bytes = uint64_t{3} << 30;

} // namespace

temp_folder::temp_folder()
{
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        throw pack_error("cannot find the folder for temporary files: " + ec.message());
    std::random_device seed;
    std::mt19937_64 random(((uint64_t)seed() << 32) ^ seed());
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::filesystem::path candidate = base / ("mervax-pack-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, ec) && !ec) {
            path_ = candidate.u8string();
            return;
        }
        if (ec && ec != std::errc::file_exists)
            break;
    }
    throw pack_error("cannot make a temporary folder in '" + base.u8string() + "': " +
                     (ec ? ec.message() : std::string("every name tried was taken")));
}

temp_folder::~temp_folder()
{
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
}

void write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes, bool executable)
{
    write_file_replacing(path, bytes, executable);
}

void copy_file_atomically(const std::string &from, const std::string &path, bool executable)
{
    write_file_replacing(path, read_regular_file(from, largest_copy_bytes, "file"), executable);
}
