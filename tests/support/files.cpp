// Files, trees, contents and the small file system of files.h.
#include "tests/support/files.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {

// Puts files and trees on disk and reads them back, makes repeatable contents, polls for a
// condition and mounts a tmpfs. The tree functions go through the single-file ones, so a file that
// cannot be opened or written ends the whole call with std::runtime_error. Only SmallFileSystem
// keeps state: its constructor's mount result decides what its destructor undoes.
void write_file(const fs::path &path, std::string_view content)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Failures to open or write only set the stream's state. Flushing makes a full disk show here;
    // an error at the destructor's close would pass unnoticed.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_tree(const fs::path &root, const Tree &files)
{
    fs::create_directories(root);
    for (const auto &[name, content] : files)
        write_file(root / name, content);
}

Tree read_tree(const fs::path &root)
{
    Tree files;
    if (!fs::exists(root))
        return files;
    for (const auto &item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file())
            files[item.path().lexically_relative(root).generic_string()] = read_file(item.path());
    return files;
}

std::vector<std::string> list_folder(const fs::path &root)
{
    std::vector<std::string> names;
    std::error_code error;
    if (!fs::is_directory(root, error))
        return names;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        std::string name = item.path().lexically_relative(root).generic_string();
        names.push_back(item.is_directory() ? name + "/" : name);
    }
    // Directory iteration has no defined order. The slash takes part in the sort, so "a-b" comes
    // before "a/".
    std::sort(names.begin(), names.end());
    return names;
}

std::string describe_folder(const fs::path &root)
{
    std::ostringstream text;
    text << "in " << root << ":";
    for (const auto &name : list_folder(root))
        text << "\n  " << name;
    return text.str();
}

bool file_exists(const fs::path &path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::string random_bytes(size_t count, uint64_t seed)
{
    // xorshift64*: fast, deterministic, and incompressible enough for zstd.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The product's top byte is the output. Bytes depend on the seed and position alone, so a
        // shorter result is a prefix of a longer one.
        bytes[i] = static_cast<char>((state * 2685821657736338717ull) >> 56);
    }
    return bytes;
}

std::string text_bytes(size_t count, uint64_t seed)
{
    static const char *const words[] = {"payload ", "entry ", "stream ", "folder ", "launcher ", "index\n",
                                        "zstd ",    "block ", "name ",   "size ",   "flags ",    "trailer\n"};
    std::string noise = random_bytes(count, seed), text;
    // A noise byte of 13 picks word 1, "entry ". With a count of 0 the body never runs, so the
    // modulo never divides by zero.
    for (size_t i = 0; text.size() < count; i++)
        text += words[static_cast<unsigned char>(noise[i % noise.size()]) % 12];
    text.resize(count);
    return text;
}

uint64_t fnv1a(std::string_view bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (char c : bytes)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets one try even with a limit of 0, and
    // another after each sleep.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

SmallFileSystem::SmallFileSystem(const fs::path &where, const std::string &options) : where_(where)
{
    fs::create_directories(where);
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0)
        mounted_ = true;
    else
        reason_ = "cannot mount a tmpfs with " + options + ": " + strerror(errno);
}

SmallFileSystem::~SmallFileSystem()
{
    // MNT_DETACH takes the mount out of the tree even while a process still holds files in it.
    if (mounted_)
        umount2(where_.c_str(), MNT_DETACH);
}

} // namespace support
