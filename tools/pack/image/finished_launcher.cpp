// Reading a finished launcher: the descriptor found in its read-only data,
// and through it the payload block and the texts, each checked to lie in
// read-only data inside the file.
#include "tools/pack/image/descriptor_search.h"

#include <algorithm>
#include <cstring>

#include "payload/descriptor.h"
#include "tools/pack/image/pe_writer.h"

using namespace image_layout;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const uint8_t launcher_descriptor_magic[16] = LAUNCHER_DESCRIPTOR_MAGIC_BYTES;

namespace {

// The descriptor holds 64-bit fields, so the compiler places it at an
// 8-byte boundary; the search looks there only.
constexpr size_t descriptor_alignment = 8;

// File offset of [rva, rva + length) when it lies in the file-backed part
// of a read-only data section, else image_error naming what.
uint64_t read_only_offset(const pe_layout &layout, uint32_t rva, uint64_t length, const std::string &what)
{
    const pe_section *s = layout.section_at(rva, length);
    if (!s)
        throw image_error(what + " lies outside every section");
    if (!read_only_data(*s))
        throw image_error(what + " lies in " + s->name + ", which is not read-only data");
    // A section can be larger in memory than in the file; the loader fills the rest with zeros, so
    // there are no bytes here to read.
    if (!range_fits(rva - s->virtual_address, length, s->raw_size))
        throw image_error(what + " lies past the file-backed part of " + s->name);
    // For a section at RVA 0x3000 with raw offset 0x1800, RVA 0x3010 gives file offset 0x1810.
    return static_cast<uint64_t>(s->raw_offset) + (rva - s->virtual_address);
}

} // namespace

std::vector<descriptor_place> find_descriptors(const uint8_t *bytes, const pe_layout &layout, bool first_only)
{
    std::vector<descriptor_place> found;
    for (size_t i = 0; i < layout.sections.size(); i++) {
        const pe_section &s = layout.sections[i];
        if (!read_only_data(s))
            continue;
        // The smaller of the two sizes leaves out both file padding beyond the section's extent
        // and memory that has no bytes in the file.
        const size_t length = static_cast<size_t>(std::min<uint64_t>(s.raw_size, virtual_extent(s)));
        // Only a place where the whole descriptor fits is looked at, so a match near the end
        // cannot lead to reads past the section's data. Written as a sum, the test cannot wrap
        // below zero for a short section.
        for (size_t at = 0; at + sizeof(launcher_descriptor) <= length; at += descriptor_alignment) {
            const uint8_t *p = bytes + s.raw_offset + at;
            if (p[0] != launcher_descriptor_magic[0] ||
                memcmp(p, launcher_descriptor_magic, sizeof launcher_descriptor_magic) != 0)
                continue;
            found.push_back({i, s.raw_offset + at, static_cast<uint32_t>(s.virtual_address + at)});
            if (first_only)
                return found;
        }
    }
    return found;
}

// Each step rests on the one before: the layout gives the sections, these give the descriptor, and
// its fields give the RVAs of the block, texts and digests. A failed step throws, so the caller
// never gets a half-filled result.
finished_launcher read_finished_launcher(const uint8_t *bytes, size_t size)
{
    finished_launcher f;
    try {
        f.layout = validate_image_with_appended_data(bytes, size);
    } catch (const image_error &) {
        // Any other program or library breaks some rule of a launcher's
        // layout; that it is none is the clearer line.
        const uint8_t *magic_end = launcher_descriptor_magic + sizeof launcher_descriptor_magic;
        // Without a valid layout there are no sections to go by, so the whole file is searched. If
        // the magic turns up anywhere, the layout error itself is the useful message and is passed
        // on.
        if (std::search(bytes, bytes + size, launcher_descriptor_magic, magic_end) == bytes + size)
            throw image_error("no launcher descriptor: not a launcher made by this packer");
        throw;
    }
    std::vector<descriptor_place> places = find_descriptors(bytes, f.layout, true);
    if (places.empty())
        throw image_error("no launcher descriptor: not a launcher made by this packer");
    byte_reader r(bytes, size);
    f.descriptor_offset = places.front().offset;
    auto field32 = [&](size_t offset) { return r.u32(f.descriptor_offset + offset, "the launcher descriptor"); };
    const uint32_t layout_version = field32(offsetof(launcher_descriptor, layout_version));
    // Checked before any other field, because the offsets used below hold only for this layout
    // version.
    if (layout_version != LAUNCHER_DESCRIPTOR_LAYOUT_VERSION)
        throw image_error("launcher descriptor layout version " + std::to_string(layout_version) +
                          ", which this packer does not read");
    f.block_rva = field32(offsetof(launcher_descriptor, block_rva));
    f.block_size = r.u64(f.descriptor_offset + offsetof(launcher_descriptor, block_size), "the launcher descriptor");
    // Zero marks an image without a payload; testing it here gives a clearer message than the
    // range check would.
    if (f.block_rva == 0)
        throw image_error("a prebuilt launcher image that holds no payload yet");
    f.block_offset = read_only_offset(f.layout, f.block_rva, f.block_size, "the payload block");
    // section_at cannot give null here, as read_only_offset has just thrown for that case with the
    // same range.
    f.block_section = f.layout.section_at(f.block_rva, f.block_size)->name;

    auto text = [&](size_t rva_field, size_t units_field, const char *what) {
        const uint32_t rva = field32(rva_field), units = field32(units_field);
        // The unit count leaves out the closing NUL, so 5 units take 12 bytes. Widening to 64 bits
        // first keeps the largest count from wrapping to a tiny length.
        const uint64_t at = read_only_offset(f.layout, rva, (static_cast<uint64_t>(units) + 1) * 2, what);
        std::u16string out;
        // Runs through the NUL as well, so out holds at least one unit when back() is called, even
        // for an empty text.
        for (uint64_t i = 0; i <= units; i++)
            out.push_back(static_cast<char16_t>(r.u16(static_cast<size_t>(at + 2 * i), what)));
        if (out.back() != 0)
            throw image_error(std::string(what) + " does not end in a NUL unit");
        out.pop_back();
        return out;
    };
    f.target_spec = text(offsetof(launcher_descriptor, target_spec_rva), offsetof(launcher_descriptor, target_spec_units),
                         "the target path spec");
    f.product = text(offsetof(launcher_descriptor, product_rva), offsetof(launcher_descriptor, product_units), "the product name");
    f.version = text(offsetof(launcher_descriptor, version_rva), offsetof(launcher_descriptor, version_units), "the version text");
    // The copy stays inside the section's data because find_descriptors accepts only places where
    // the whole descriptor fits.
    memcpy(f.index_checksum.data(), bytes + f.descriptor_offset + offsetof(launcher_descriptor, index_checksum), f.index_checksum.size());
    f.options = field32(offsetof(launcher_descriptor, options));
    // A zero RVA means that the launcher has no cache path spec, and the field keeps its initial
    // value.
    if (field32(offsetof(launcher_descriptor, cache_spec_rva)) != 0)
        f.cache_spec = text(offsetof(launcher_descriptor, cache_spec_rva), offsetof(launcher_descriptor, cache_spec_units),
                            "the cache path spec");
    if (const uint32_t digests_rva = field32(offsetof(launcher_descriptor, entry_digests_rva)); digests_rva != 0) {
        const uint32_t digests_size = field32(offsetof(launcher_descriptor, entry_digests_size));
        // The whole table is checked before the copy, since its address and size come from the
        // file.
        const uint64_t at = read_only_offset(f.layout, digests_rva, digests_size, "the entry digest table");
        f.entry_digests.assign(bytes + at, bytes + at + digests_size);
    }
    // Tells only that a certificate is attached; the signature itself is not verified here.
    f.is_signed = f.layout.certificate_size != 0;
    return f;
}

// Does the full read and drops the result, so a prebuilt image without a payload or a descriptor
// of another layout version also gives false. Exceptions other than image_error pass through.
bool is_finished_launcher(const uint8_t *bytes, size_t size)
{
    try {
        read_finished_launcher(bytes, size);
        return true;
    } catch (const image_error &) {
        return false;
    }
}
