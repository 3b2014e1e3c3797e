// The packer as the tests run it: `build APP_DIR -o OUT.exe`, `block APP_DIR
// -o OUT.block` and `embed BLOCK -o OUT.exe`, with extra options after them
// (for instance {"--level", "3"} for speed, or "--target-spec").
#pragma once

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

} // namespace support
