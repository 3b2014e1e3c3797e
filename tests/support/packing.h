// The packer as the tests run it: `build APP_DIR -o OUT.exe`, `block APP_DIR
// -o OUT.block` and `embed BLOCK -o OUT.exe`, with extra options after them
// (for instance {"--level", "3"} for speed, or "--target-spec").
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/processes.h"

namespace support {

namespace fs = std::filesystem;

// Whatever the packer did, for tests of the packer itself.
CommandResult run_packer(const std::vector<std::string> &args, const CommandOptions &options = {});

// The path they wrote; they throw std::runtime_error with the packer's
// output when it fails.
fs::path pack_build(const fs::path &app_dir, const fs::path &out_exe, const std::vector<std::string> &extra = {});
fs::path pack_block(const fs::path &app_dir, const fs::path &out_block, const std::vector<std::string> &extra = {});
fs::path pack_embed(const fs::path &block, const fs::path &out_exe, const std::vector<std::string> &extra = {});

// Where the launcher descriptor's checksum reads in a finished launcher's
// bytes, as file ranges in the order it takes them: the descriptor, each text
// it names with its NUL unit (target spec, product, version, then the cache
// spec and the entry digests when their size is not zero), and the block's
// header and index. Read from the file's own headers and descriptor fields.
struct FileRange {
    size_t offset, size;
};
std::vector<FileRange> descriptor_checksum_ranges(const std::string &launcher);
// Those bytes back to back, the descriptor's checksum field as zero: the
// message whose SHA-256 the descriptor must carry.
std::string descriptor_checksum_message(const std::string &launcher);

} // namespace support
