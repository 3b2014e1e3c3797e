// Files and folders of the host-side tests: writing and reading whole files
// and trees, listing what a run left behind, deterministic contents, waiting
// for something to appear, and a small file system to run in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace support {

namespace fs = std::filesystem;

// A folder's files: relative path with '/' between components -> content.
using Tree = std::map<std::string, std::string>;

void write_file(const fs::path &path, std::string_view content); // creates parent folders
std::string read_file(const fs::path &path);                     // throws when unreadable
void write_tree(const fs::path &root, const Tree &files);
Tree read_tree(const fs::path &root); // regular files only, recursively; an absent root is empty
// Everything below root, sorted, '/' between components, folders ending in
// '/'. An absent root lists as empty.
std::vector<std::string> list_folder(const fs::path &root);
// "in ROOT:" and the list_folder lines, for messages.
std::string describe_folder(const fs::path &root);
// Whether anything is at path, a dangling link included.
bool file_exists(const fs::path &path);

// Deterministic test contents: random_bytes does not compress, text_bytes
// compresses well.
std::string random_bytes(size_t count, uint64_t seed);
std::string text_bytes(size_t count, uint64_t seed);

// 64-bit FNV-1a, the hash that the probe's --list-dir prints.
uint64_t fnv1a(std::string_view bytes);

// Polls `ready` every 5 ms until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()> &ready, std::chrono::milliseconds limit);

// A tmpfs mounted at `where` for the object's lifetime, with the given mount
// options (such as "size=512k" or "nr_inodes=8"), so that a run meets a full
// disk for real. Mounting needs root; reason() says why it failed, for the
// test's skip.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path &where, const std::string &options);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &reason() const { return reason_; }

private:
    fs::path where_;
    bool mounted_ = false;
    std::string reason_;
};

} // namespace support
