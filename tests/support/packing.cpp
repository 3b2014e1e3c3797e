// Running mervax-pack for the tests.
#include "tests/support/packing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "payload/descriptor.h"
#include "payload/format.h"
#include "tests/support/little_endian.h"
#include "tests/support/locations.h"
#include "tools/pack/image/pe_writer.h"

namespace support {

namespace {

// Runs the packer for the tests and works out which bytes of a finished launcher its descriptor's
// checksum covers. The three pack functions differ only in the command they hand to this helper,
// which throws with the full command line and output on failure. The checksum half runs no
// program: the ranges come from the launcher's own headers, and the message is built by joining
// them in that order.
fs::path pack_or_throw(const std::string &command, const fs::path &input, const fs::path &out,
                       const std::vector<std::string> &extra)
{
    std::vector<std::string> args{command, input.string(), "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult result = run_packer(args);
    // A zero status alone is not enough: the output must also exist, since callers go on to use
    // the returned path.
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

std::vector<FileRange> descriptor_checksum_ranges(const std::string &launcher)
{
    // The reader takes raw bytes and locates the descriptor, the sections and the block; the
    // offsets used below are file offsets from its result.
    const finished_launcher f =
        read_finished_launcher(reinterpret_cast<const uint8_t *>(launcher.data()), launcher.size());
    const size_t d = f.descriptor_offset;
    auto field = [&](size_t offset) { return static_cast<uint32_t>(little_endian::read(launcher, d + offset, 4)); };
    auto file_range = [&](uint32_t rva, uint64_t size) {
        const pe_section *s = f.layout.section_at(rva, size);
        if (s == nullptr)
            throw std::runtime_error("a descriptor field names bytes outside every section");
        // Turns an address in the loaded image into a file offset: with a section at address
        // 0x3000 and raw offset 0x1800, address 0x3010 becomes 0x1810.
        return FileRange{s->raw_offset + (rva - s->virtual_address), static_cast<size_t>(size)};
    };
    auto text = [&](size_t rva_field, size_t units_field) {
        // Lengths count 16-bit units without the NUL, so 5 units cover 12 bytes. The sum is
        // widened to 64 bits first, so a huge count cannot wrap to a small size.
        return file_range(field(rva_field), 2 * (static_cast<uint64_t>(field(units_field)) + 1));
    };
    // The order of this list is the order of the checksummed message, so it must not be
    // rearranged. These three texts are covered even at zero units, as their 2-byte NUL.
    std::vector<FileRange> ranges{{d, sizeof(launcher_descriptor)},
                                  text(offsetof(launcher_descriptor, target_spec_rva),
                                       offsetof(launcher_descriptor, target_spec_units)),
                                  text(offsetof(launcher_descriptor, product_rva),
                                       offsetof(launcher_descriptor, product_units)),
                                  text(offsetof(launcher_descriptor, version_rva),
                                       offsetof(launcher_descriptor, version_units))};
    // An absent cache spec adds nothing, not even a NUL.
    if (field(offsetof(launcher_descriptor, cache_spec_units)) != 0)
        ranges.push_back(
            text(offsetof(launcher_descriptor, cache_spec_rva), offsetof(launcher_descriptor, cache_spec_units)));
    if (const uint32_t digests = field(offsetof(launcher_descriptor, entry_digests_size)); digests != 0)
        ranges.push_back(file_range(field(offsetof(launcher_descriptor, entry_digests_rva)), digests));
    // A header whose index runs past the block is covered as far as the block goes.
    const uint64_t index_length = little_endian::read(launcher, f.block_offset, 8);
    // The inner min keeps a huge index length from wrapping the sum. In a block of 1000 bytes, an
    // index length of 100 covers the header plus 100, and one of 5000 covers all 1000.
    const uint64_t covered = std::min(PAYLOAD_HEADER_BYTES + std::min(index_length, f.block_size), f.block_size);
    ranges.push_back({static_cast<size_t>(f.block_offset), static_cast<size_t>(covered)});
    return ranges;
}

std::string descriptor_checksum_message(const std::string &launcher)
{
    std::string message;
    for (const FileRange &r : descriptor_checksum_ranges(launcher))
        message += launcher.substr(r.offset, r.size);
    const size_t checksum = offsetof(launcher_descriptor, index_checksum);
    // The descriptor is the first range, so a field's offset within the struct is also its offset
    // in the message. The field is zeroed because a checksum cannot cover its own value; the
    // launcher's bytes stay untouched, as this is a copy.
    std::memset(message.data() + checksum, 0, sizeof(launcher_descriptor::index_checksum));
    return message;
}

} // namespace support
