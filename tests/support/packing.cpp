// Running mervax-pack for the tests.
#include "tests/support/packing.h"

#include <stdexcept>

#include "tests/support/locations.h"

namespace support {

namespace {

fs::path pack_or_throw(const std::string &command, const fs::path &input, const fs::path &out,
                       const std::vector<std::string> &extra)
{
    std::vector<std::string> args{command, input.string(), "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult result = run_packer(args);
    if (result.status != 0 || !fs::exists(out)) {
        std::string joined;
        for (const auto &a : args)
            joined += " " + a;
        throw std::runtime_error("mervax-pack" + joined + " failed: " + result.describe());
    }
    return out;
}

} // namespace

CommandResult run_packer(const std::vector<std::string> &args, const CommandOptions &options)
{
    std::vector<std::string> argv{packer_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, options);
}

fs::path pack_build(const fs::path &app_dir, const fs::path &out_exe, const std::vector<std::string> &extra)
{
    return pack_or_throw("build", app_dir, out_exe, extra);
}

fs::path pack_block(const fs::path &app_dir, const fs::path &out_block, const std::vector<std::string> &extra)
{
    return pack_or_throw("block", app_dir, out_block, extra);
}

fs::path pack_embed(const fs::path &block, const fs::path &out_exe, const std::vector<std::string> &extra)
{
    return pack_or_throw("embed", block, out_exe, extra);
}

} // namespace support
