// The image writer: validation of PE32+ images, the checksum, completion of
// the prebuilt launcher and the reader of finished launchers. Field offsets
// follow Microsoft's PE format description; every offset read from an image
// is checked against its size before use.
#include "tools/pack/image/pe_writer.h"

#include <algorithm>
#include <cstring>

#include "payload/descriptor.h"
#include "payload/index_checksum.h"

namespace {

constexpr uint16_t machine_amd64 = 0x8664;
constexpr uint16_t optional_magic_pe32_plus = 0x20B;
constexpr size_t pe_signature_and_file_header = 24;
constexpr size_t optional_fixed_bytes = 112; // the PE32+ optional header up to its data directories
constexpr size_t section_header_bytes = 40;
constexpr size_t max_directories = 16;
// The Windows loader maps at most 96 sections (PE format description).
constexpr size_t max_sections = 96;
constexpr uint32_t min_file_alignment = 512;
constexpr uint32_t max_file_alignment = 65536;
constexpr uint16_t file_executable_image = 0x0002;
constexpr uint16_t file_dll = 0x2000;
// Authenticode places the certificate table at an 8-byte boundary.
constexpr size_t certificate_alignment = 8;
// The descriptor holds 64-bit fields, so the compiler places it at an
// 8-byte boundary; the search looks there only.
constexpr size_t descriptor_alignment = 8;
constexpr uint64_t max_rva = 0xFFFFFFFFu;

const uint8_t descriptor_magic[16] = LAUNCHER_DESCRIPTOR_MAGIC_BYTES;

const char *const directory_names[max_directories] = {
    "export",         "import", "resource",        "exception",          "security",    "base relocation",
    "debug",          "architecture", "global pointer", "thread storage", "load configuration", "bound import",
    "import address", "delay import", "CLR runtime",  "reserved",
};

std::string hex(uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value);
    return "0x" + out;
}

bool power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// The extent of a section in memory: its virtual size, or its raw size
// when the linker left the virtual size 0.
uint64_t virtual_extent(const pe_section &s)
{
    return s.virtual_size != 0 ? s.virtual_size : s.raw_size;
}

bool read_only_data(const pe_section &s)
{
    return (s.characteristics & scn_cnt_initialized_data) != 0 && (s.characteristics & scn_mem_read) != 0 &&
           (s.characteristics & (scn_mem_write | scn_mem_execute | scn_cnt_code)) == 0;
}

uint32_t to_u32(uint64_t value, const std::string &what)
{
    if (value > max_rva)
        throw image_error(what + " lies past 4 GiB, beyond what an image can address");
    return static_cast<uint32_t>(value);
}

// The 16-bit one's-complement sum of the words of a file given in pieces
// of any length: a piece that ends at an odd offset leaves its last byte
// for the next one. Words are taken 64 bits at a time and added as two
// 32-bit halves: 2^16 is 1 modulo 2^16 - 1, so folding at the end gives
// the same sum, at the speed of memory.
class word_sum {
public:
    void add(const uint8_t *p, size_t n)
    {
        if (n == 0)
            return;
        if (odd_) {
            sum_ += static_cast<uint64_t>(pending_) | static_cast<uint64_t>(p[0]) << 8;
            p++;
            n--;
            odd_ = false;
        }
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const uint64_t v = le64(p + i);
            sum_ += (v & 0xFFFFFFFFu) + (v >> 32);
        }
        for (; i + 2 <= n; i += 2)
            sum_ += static_cast<uint64_t>(p[i]) | static_cast<uint64_t>(p[i + 1]) << 8;
        if (i < n) {
            pending_ = p[i];
            odd_ = true;
        }
    }
    void add_zeros(size_t n)
    {
        static const uint8_t zeros[8] = {};
        for (; n > 0; n -= std::min<size_t>(n, sizeof zeros))
            add(zeros, std::min<size_t>(n, sizeof zeros));
    }
    // CheckSumMappedFile's result: the folded sum (an odd last byte taken
    // as a word with a zero high byte) plus the file's length.
    uint32_t finish(uint64_t file_size) const
    {
        uint64_t sum = sum_ + (odd_ ? pending_ : 0);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint32_t>(sum + file_size);
    }

private:
    uint64_t sum_ = 0; // below 2^63 for any file below 2^32 bytes
    uint8_t pending_ = 0;
    bool odd_ = false;
};

struct descriptor_place {
    size_t section = 0; // index in the section table
    size_t offset = 0;  // in the file
    uint32_t rva = 0;
};

// The places of the descriptor magic in the image's read-only data, in
// section order; only the first when first_only.
std::vector<descriptor_place> find_descriptors(const uint8_t *bytes, const pe_layout &layout, bool first_only)
{
    std::vector<descriptor_place> found;
    for (size_t i = 0; i < layout.sections.size(); i++) {
        const pe_section &s = layout.sections[i];
        if (!read_only_data(s))
            continue;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(s.raw_size, virtual_extent(s)));
        for (size_t at = 0; at + sizeof(launcher_descriptor) <= length; at += descriptor_alignment) {
            const uint8_t *p = bytes + s.raw_offset + at;
            if (p[0] != descriptor_magic[0] || memcmp(p, descriptor_magic, sizeof descriptor_magic) != 0)
                continue;
            found.push_back({i, s.raw_offset + at, static_cast<uint32_t>(s.virtual_address + at)});
            if (first_only)
                return found;
        }
    }
    return found;
}

// File offset of [rva, rva + length) when it lies in the file-backed part
// of a read-only data section, else image_error naming what.
uint64_t read_only_offset(const pe_layout &layout, uint32_t rva, uint64_t length, const std::string &what)
{
    const pe_section *s = layout.section_at(rva, length);
    if (!s)
        throw image_error(what + " lies outside every section");
    if (!read_only_data(*s))
        throw image_error(what + " lies in " + s->name + ", which is not read-only data");
    if (!range_fits(rva - s->virtual_address, length, s->raw_size))
        throw image_error(what + " lies past the file-backed part of " + s->name);
    return static_cast<uint64_t>(s->raw_offset) + (rva - s->virtual_address);
}

void write_section_header(uint8_t *at, const pe_section &s)
{
    memset(at, 0, section_header_bytes);
    memcpy(at, s.name.data(), std::min<size_t>(s.name.size(), 8));
    store_le(at + 8, s.virtual_size, 4);
    store_le(at + 12, s.virtual_address, 4);
    store_le(at + 16, s.raw_size, 4);
    store_le(at + 20, s.raw_offset, 4);
    // Relocations and line numbers (at 24 to 35): none in an image.
    store_le(at + 36, s.characteristics, 4);
}

[[noreturn]] void refuse_prebuilt(const std::string &reason)
{
    throw image_error("the prebuilt launcher image is refused: " + reason);
}

bool is_xml_space(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The manifest with the value of the level attribute of its
// requestedExecutionLevel element replaced; nothing when the element or its
// attribute is missing. The manifest is UTF-8 (as the build links it), so
// the names are found as bytes.
std::optional<std::vector<uint8_t>> with_execution_level(const std::vector<uint8_t> &manifest, execution_level level)
{
    static const std::string element = "<requestedExecutionLevel", attribute = "level";
    const auto element_at = std::search(manifest.begin(), manifest.end(), element.begin(), element.end());
    if (element_at == manifest.end())
        return std::nullopt;
    const auto element_end = std::find(element_at, manifest.end(), '>');
    for (auto at = element_at + static_cast<std::ptrdiff_t>(element.size()); at < element_end; at++) {
        // A name counts only after a blank: "xlevel" is not "level".
        if (!is_xml_space(at[-1]) || static_cast<size_t>(element_end - at) <= attribute.size() ||
            !std::equal(attribute.begin(), attribute.end(), at))
            continue;
        auto p = at + static_cast<std::ptrdiff_t>(attribute.size());
        while (p < element_end && is_xml_space(*p))
            p++;
        if (p == element_end || *p != '=')
            continue;
        p++;
        while (p < element_end && is_xml_space(*p))
            p++;
        if (p == element_end || (*p != '"' && *p != '\''))
            return std::nullopt;
        const uint8_t quote = *p;
        const auto value_end = std::find(p + 1, element_end, quote);
        if (value_end == element_end)
            return std::nullopt;
        const std::string name = execution_level_name(level);
        std::vector<uint8_t> out(manifest.begin(), p + 1);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), value_end, manifest.end());
        return out;
    }
    return std::nullopt;
}

void check_text(const std::u16string &text, const char *what)
{
    if (text.find(u'\0') != std::u16string::npos)
        throw image_error(std::string("the ") + what + " holds a NUL character");
    if (text.size() > max_launcher_text_units)
        throw image_error(std::string("the ") + what + " has " + std::to_string(text.size()) +
                          " UTF-16 units, more than the launcher's " + std::to_string(max_launcher_text_units));
}

} // namespace

const pe_section *pe_layout::section_at(uint32_t rva, uint64_t length) const
{
    for (const pe_section &s : sections)
        if (rva >= s.virtual_address && rva - s.virtual_address < virtual_extent(s) &&
            range_fits(rva - s.virtual_address, length, virtual_extent(s)))
            return &s;
    return nullptr;
}

pe_layout validate_image(const uint8_t *bytes, size_t size, bool allow_certificate_table)
{
    return validate_layout(bytes, size, size, allow_certificate_table);
}

pe_layout validate_layout(const uint8_t *bytes, size_t available, uint64_t size, bool allow_certificate_table)
{
    byte_reader r(bytes, available);
    pe_layout l;
    if (available < 64 || bytes[0] != 'M' || bytes[1] != 'Z')
        throw image_error("not a Windows image (no MZ header)");
    const uint32_t pe = r.u32(0x3C, "the PE header's offset");
    if (!range_fits(pe, pe_signature_and_file_header, available) || memcmp(bytes + pe, "PE\0\0", 4) != 0)
        throw image_error("not a Windows PE image (no PE signature)");
    l.machine = r.u16(pe + 4, "the file header");
    if (l.machine != machine_amd64)
        throw image_error("not an x86-64 image (machine " + hex(l.machine) + ")");
    const uint16_t section_count = r.u16(pe + 6, "the file header");
    const uint16_t optional_size = r.u16(pe + 20, "the file header");
    l.characteristics = r.u16(pe + 22, "the file header");
    l.optional_header = pe + pe_signature_and_file_header;
    const size_t o = l.optional_header;
    if (!range_fits(o, optional_size, available) || optional_size < 2)
        throw image_error("the optional header lies past the end of the file");
    const uint16_t magic = r.u16(o, "the optional header");
    if (magic != optional_magic_pe32_plus)
        throw image_error("not a PE32+ image (optional header magic " + hex(magic) + ")");
    if (optional_size < optional_fixed_bytes)
        throw image_error("the optional header is too short for PE32+");
    l.section_alignment = r.u32(o + 32, "the optional header");
    l.file_alignment = r.u32(o + 36, "the optional header");
    l.size_of_image = r.u32(o + 56, "the optional header");
    l.size_of_headers = r.u32(o + 60, "the optional header");
    l.checksum = r.u32(o + 64, "the optional header");
    l.subsystem = r.u16(o + 68, "the optional header");
    const uint32_t directory_count = r.u32(o + 108, "the optional header");
    if (directory_count > max_directories || optional_fixed_bytes + 8 * static_cast<size_t>(directory_count) > optional_size)
        throw image_error("the data directories do not fit the optional header");
    for (size_t i = 0; i < directory_count; i++)
        l.directories.push_back({r.u32(l.directory_field(i), "a data directory"), r.u32(l.directory_field(i) + 4, "a data directory")});

    if (!power_of_two(l.file_alignment) || l.file_alignment < min_file_alignment || l.file_alignment > max_file_alignment)
        throw image_error("file alignment " + hex(l.file_alignment) + " is not a power of two from 512 to 64 KiB");
    if (!power_of_two(l.section_alignment) || l.section_alignment < l.file_alignment)
        throw image_error("section alignment " + hex(l.section_alignment) +
                          " is not a power of two at least as large as the file alignment");

    l.section_table = o + optional_size;
    if (section_count == 0 || section_count > max_sections)
        throw image_error(std::to_string(section_count) + " sections (an image has 1 to 96)");
    const uint64_t table_end = l.section_table + section_header_bytes * static_cast<uint64_t>(section_count);
    if (l.size_of_headers % l.file_alignment != 0 || l.size_of_headers > size)
        throw image_error("SizeOfHeaders " + hex(l.size_of_headers) + " is not a multiple of the file alignment inside the file");
    if (table_end > l.size_of_headers)
        throw image_error("no room for the section headers: they run past SizeOfHeaders");
    if (table_end > available)
        throw image_error("the section table lies past the end of the file");

    uint64_t next_va = align_up(l.size_of_headers, l.section_alignment);
    uint64_t raw_end = l.size_of_headers;
    for (size_t i = 0; i < section_count; i++) {
        const uint8_t *h = bytes + l.section_table + section_header_bytes * i;
        pe_section s;
        s.name.assign(reinterpret_cast<const char *>(h), strnlen(reinterpret_cast<const char *>(h), 8));
        s.virtual_size = r.u32(l.section_table + section_header_bytes * i + 8, "a section header");
        s.virtual_address = r.u32(l.section_table + section_header_bytes * i + 12, "a section header");
        s.raw_size = r.u32(l.section_table + section_header_bytes * i + 16, "a section header");
        s.raw_offset = r.u32(l.section_table + section_header_bytes * i + 20, "a section header");
        s.characteristics = r.u32(l.section_table + section_header_bytes * i + 36, "a section header");
        const std::string which = "section " + std::to_string(i + 1) + " (" + s.name + ")";
        if (s.virtual_address % l.section_alignment != 0)
            throw image_error(which + " starts at " + hex(s.virtual_address) + ", not a multiple of the section alignment");
        if (i == 0 ? s.virtual_address < next_va : s.virtual_address != next_va)
            throw image_error(which + " starts at " + hex(s.virtual_address) + " instead of " + hex(next_va) +
                              " (sections must ascend without gaps, after the headers)");
        if (virtual_extent(s) == 0)
            throw image_error(which + " is empty");
        next_va = align_up(static_cast<size_t>(s.virtual_address + virtual_extent(s)), l.section_alignment);
        if (next_va > max_rva + 1)
            throw image_error(which + " ends past 4 GiB");
        if (s.raw_size != 0) {
            if (s.raw_offset % l.file_alignment != 0 || s.raw_size % l.file_alignment != 0)
                throw image_error(which + "'s data is not aligned to the file alignment");
            if (s.raw_offset < raw_end)
                throw image_error(which + "'s data overlaps the headers or the data of the section before it");
            if (!range_fits(s.raw_offset, s.raw_size, size))
                throw image_error(which + "'s data lies past the end of the file");
            raw_end = static_cast<uint64_t>(s.raw_offset) + s.raw_size;
        }
        l.sections.push_back(s);
    }
    if (l.size_of_image != next_va)
        throw image_error("SizeOfImage is " + hex(l.size_of_image) + ", not " + hex(next_va) +
                          " (the end of the last section, rounded up to the section alignment)");
    l.raw_end = raw_end;

    for (size_t i = 0; i < l.directories.size(); i++) {
        const pe_directory d = l.directories[i];
        if (i == dir_security || (d.rva == 0 && d.size == 0))
            continue;
        if (!l.section_at(d.rva, d.size))
            throw image_error(std::string("the ") + directory_names[i] + " directory (" + hex(d.rva) + ", " +
                              std::to_string(d.size) + " bytes) lies outside every section");
    }

    const pe_directory certificates = l.directory(dir_security);
    if (certificates.rva != 0 || certificates.size != 0) {
        if (!allow_certificate_table)
            throw image_error("the image is signed (it holds a certificate table)");
        if (certificates.rva != align_up(raw_end, certificate_alignment) ||
            static_cast<uint64_t>(certificates.rva) + certificates.size != size)
            throw image_error("the certificate table does not run from the end of the last section to the end of the file");
        l.certificate_offset = certificates.rva;
        l.certificate_size = certificates.size;
    } else if (raw_end != size) {
        throw image_error(std::to_string(size - raw_end) + " bytes of trailing data after the last section");
    }
    return l;
}

const char *execution_level_name(execution_level level)
{
    switch (level) {
    case execution_level::as_invoker:
        return "asInvoker";
    case execution_level::highest_available:
        return "highestAvailable";
    case execution_level::require_administrator:
        break;
    }
    return "requireAdministrator";
}

uint32_t pe_checksum(const uint8_t *bytes, size_t size, size_t checksum_field)
{
    if (!range_fits(checksum_field, 4, size))
        throw image_error("the checksum field lies outside the file");
    word_sum sum;
    sum.add(bytes, checksum_field);
    sum.add_zeros(4);
    sum.add(bytes + checksum_field + 4, size - checksum_field - 4);
    return sum.finish(size);
}

launcher_parts complete_launcher_parts(const std::vector<uint8_t> &prebuilt, const launcher_settings &settings,
                                      const uint8_t *block, size_t block_size)
{
    pe_layout in;
    try {
        in = validate_image(prebuilt.data(), prebuilt.size(), false);
    } catch (const image_error &e) {
        refuse_prebuilt(e.what());
    }
    if (!(in.characteristics & file_executable_image) || (in.characteristics & file_dll))
        refuse_prebuilt("it is not a Windows program (a DLL, or not marked executable)");
    if (in.file_alignment != in.section_alignment)
        refuse_prebuilt("file alignment " + hex(in.file_alignment) + " differs from the section alignment " +
                        hex(in.section_alignment) + ", so the loader would copy the payload instead of mapping it");
    if (in.directories.size() <= dir_base_relocation)
        refuse_prebuilt("it has only " + std::to_string(in.directories.size()) + " data directories");

    // The descriptor: exactly one, as the prebuilt image carries it.
    std::vector<descriptor_place> places = find_descriptors(prebuilt.data(), in, false);
    if (places.empty())
        refuse_prebuilt("no launcher descriptor in its read-only data");
    if (places.size() > 1)
        refuse_prebuilt("the launcher descriptor's magic occurs " + std::to_string(places.size()) + " times");
    const descriptor_place descriptor = places.front();
    byte_reader r(prebuilt);
    const uint32_t layout_version =
        r.u32(descriptor.offset + offsetof(launcher_descriptor, layout_version), "the launcher descriptor");
    if (layout_version != LAUNCHER_DESCRIPTOR_LAYOUT_VERSION)
        refuse_prebuilt("its launcher descriptor has layout version " + std::to_string(layout_version) +
                        "; this packer writes version " + std::to_string(LAUNCHER_DESCRIPTOR_LAYOUT_VERSION));
    for (size_t i = offsetof(launcher_descriptor, block_rva); i < sizeof(launcher_descriptor); i++)
        if (prebuilt[descriptor.offset + i] != 0)
            refuse_prebuilt("it is already completed (its launcher descriptor is filled in)");

    // The sections rebuilt here: the resource section and the base
    // relocations, as far as they are the last sections. The data in them
    // refers to no address of its own section, so they can move; every other
    // section keeps its address and its bytes.
    auto holds_only = [&](const pe_section &s, size_t directory) {
        const pe_directory d = in.directory(directory);
        return d.size != 0 && d.rva == s.virtual_address;
    };
    size_t kept = in.sections.size();
    while (kept > 0 && (holds_only(in.sections[kept - 1], dir_resource) ||
                        holds_only(in.sections[kept - 1], dir_base_relocation)))
        kept--;
    if (descriptor.section >= kept)
        refuse_prebuilt("its launcher descriptor lies in a section that holds resources or relocations");
    const pe_section *old_resources = nullptr, *old_relocations = nullptr;
    for (size_t i = kept; i < in.sections.size(); i++)
        (holds_only(in.sections[i], dir_resource) ? old_resources : old_relocations) = &in.sections[i];
    if (in.directory(dir_resource).size != 0 && !old_resources)
        refuse_prebuilt("its resources do not lie in a section of their own at the end of the image");
    for (size_t i = 0; i < in.directories.size(); i++) {
        const pe_directory d = in.directories[i];
        if (i == dir_resource || i == dir_base_relocation || i == dir_security || d.size == 0)
            continue;
        const pe_section *s = in.section_at(d.rva, d.size);
        if (s && static_cast<size_t>(s - in.sections.data()) >= kept)
            refuse_prebuilt(std::string("its ") + directory_names[i] + " directory lies in " + s->name +
                            ", a section that is rewritten");
    }

    // Resources: the prebuilt image's, with the version resource, the icon
    // and the manifest replaced.
    std::vector<resource_entry> resources;
    if (old_resources) {
        std::vector<resource_entry> old;
        try {
            old = read_resource_section(prebuilt.data() + old_resources->raw_offset,
                                        std::min<uint32_t>(old_resources->raw_size, old_resources->virtual_size),
                                        old_resources->virtual_address, in.directory(dir_resource).rva);
        } catch (const image_error &e) {
            refuse_prebuilt(std::string("its resource section is damaged: ") + e.what());
        }
        for (resource_entry &e : old) {
            bool replaced = e.type == rt_version || (settings.icon && (e.type == rt_icon || e.type == rt_group_icon)) ||
                            (settings.manifest && e.type == rt_manifest);
            if (replaced)
                continue;
            if (e.type == rt_manifest && e.id == manifest_resource_id) {
                std::optional<std::vector<uint8_t>> levelled = with_execution_level(e.data, settings.level);
                if (!levelled)
                    refuse_prebuilt("its manifest has no requestedExecutionLevel element with a level attribute");
                e.data = std::move(*levelled);
            }
            resources.push_back(std::move(e));
        }
    }
    if (settings.manifest) {
        if (settings.manifest->empty())
            throw image_error("the manifest given is empty");
        resources.push_back({rt_manifest, manifest_resource_id, language_en_us, *settings.manifest});
    }
    if (std::none_of(resources.begin(), resources.end(), [](const resource_entry &e) {
            return e.type == rt_manifest && e.id == manifest_resource_id;
        }))
        refuse_prebuilt("it holds no manifest, and none was given");
    resources.push_back({rt_version, version_resource_id, settings.version_resource.language,
                         build_version_info(settings.version_resource)});
    if (settings.icon) {
        std::vector<resource_entry> icon;
        try {
            icon = icon_resources(*settings.icon, 1, settings.version_resource.language);
        } catch (const image_error &e) {
            throw image_error(std::string("the icon is refused: ") + e.what());
        }
        resources.insert(resources.end(), icon.begin(), icon.end());
    }

    if (settings.subsystem != subsystem_windows_gui && settings.subsystem != subsystem_windows_console)
        throw image_error("subsystem " + std::to_string(settings.subsystem) +
                          " is neither the Windows GUI (2) nor the console subsystem (3)");
    check_text(settings.target_spec, "target path spec");
    check_text(settings.product, "product name");
    check_text(settings.version, "version text");
    if (block_size == 0)
        throw image_error("the payload block is empty");

    // The payload section: the block at its start, on a page of its own, so
    // that the loader maps it straight from the file; then the texts.
    const uint64_t block_end = align_up(block_size, 8);
    byte_writer texts;
    const uint64_t target_spec_at = block_end + texts.size();
    texts.text(settings.target_spec);
    const uint64_t product_at = block_end + texts.size();
    texts.text(settings.product);
    const uint64_t version_at = block_end + texts.size();
    texts.text(settings.version);
    const uint64_t payload_bytes = block_end + texts.size();

    const pe_section &last_kept = in.sections[kept - 1];
    uint64_t kept_raw_end = in.size_of_headers;
    for (size_t i = 0; i < kept; i++)
        if (in.sections[i].raw_size != 0)
            kept_raw_end = static_cast<uint64_t>(in.sections[i].raw_offset) + in.sections[i].raw_size;
    uint64_t next_va = align_up(static_cast<size_t>(last_kept.virtual_address + virtual_extent(last_kept)), in.section_alignment);
    uint64_t next_raw = kept_raw_end;
    auto place = [&](const std::string &name, uint64_t virtual_size, uint64_t raw_size, uint32_t characteristics) {
        pe_section s;
        s.name = name;
        s.virtual_size = to_u32(virtual_size, "the section " + name);
        s.virtual_address = to_u32(next_va, "the section " + name);
        s.raw_size = to_u32(align_up(raw_size, in.file_alignment), "the section " + name);
        s.raw_offset = to_u32(next_raw, "the section " + name);
        s.characteristics = characteristics;
        next_va = align_up(static_cast<size_t>(next_va + virtual_size), in.section_alignment);
        next_raw += s.raw_size;
        to_u32(next_va - 1, "the image's end");
        to_u32(next_raw, "the file's end");
        return s;
    };
    const pe_section payload =
        place(payload_section_name, payload_bytes, payload_bytes, scn_cnt_initialized_data | scn_mem_read);
    const uint32_t resources_rva = to_u32(next_va, "the resource section");
    const std::vector<uint8_t> resource_bytes = build_resource_section(std::move(resources), resources_rva);
    // Read-only: nothing writes to resources (the linker marks them writable).
    const pe_section rsrc =
        place(".rsrc", resource_bytes.size(), resource_bytes.size(), scn_cnt_initialized_data | scn_mem_read);
    std::vector<pe_section> added = {payload, rsrc};
    pe_directory relocations = in.directory(dir_base_relocation);
    if (old_relocations) {
        pe_section moved = place(old_relocations->name, virtual_extent(*old_relocations), old_relocations->raw_size,
                                 old_relocations->characteristics);
        relocations.rva = moved.virtual_address + (relocations.rva - old_relocations->virtual_address);
        added.push_back(moved);
    }

    // Room for the section headers: up to SizeOfHeaders, over bytes that
    // hold nothing else.
    const size_t new_count = kept + added.size();
    const size_t old_table_end = in.section_table + section_header_bytes * in.sections.size();
    const size_t new_table_end = in.section_table + section_header_bytes * new_count;
    if (new_count > max_sections || new_table_end > in.size_of_headers ||
        std::any_of(prebuilt.begin() + static_cast<std::ptrdiff_t>(old_table_end),
                    prebuilt.begin() + static_cast<std::ptrdiff_t>(std::max(old_table_end, new_table_end)),
                    [](uint8_t b) { return b != 0; }))
        refuse_prebuilt("no room for " + std::to_string(new_count) + " section headers in its headers");

    // The image is head, block, tail; the block is not copied.
    launcher_parts parts;
    std::vector<uint8_t> &head = parts.head, &tail = parts.tail;
    head.assign(prebuilt.begin(), prebuilt.begin() + static_cast<std::ptrdiff_t>(kept_raw_end));
    head.resize(payload.raw_offset, 0);
    const uint64_t tail_start = static_cast<uint64_t>(payload.raw_offset) + block_size;
    auto pad_tail_to = [&](uint64_t file_offset) { tail.resize(static_cast<size_t>(file_offset - tail_start), 0); };
    pad_tail_to(payload.raw_offset + block_end);
    tail.insert(tail.end(), texts.bytes().begin(), texts.bytes().end());
    pad_tail_to(static_cast<uint64_t>(payload.raw_offset) + payload.raw_size);
    tail.insert(tail.end(), resource_bytes.begin(), resource_bytes.end());
    pad_tail_to(static_cast<uint64_t>(rsrc.raw_offset) + rsrc.raw_size);
    if (old_relocations) {
        const uint8_t *from = prebuilt.data() + old_relocations->raw_offset;
        tail.insert(tail.end(), from, from + old_relocations->raw_size);
    }
    const uint64_t image_size = tail_start + tail.size();

    // Headers.
    uint8_t *h = head.data();
    memset(h + in.section_table + section_header_bytes * kept, 0,
           std::max(old_table_end, new_table_end) - (in.section_table + section_header_bytes * kept));
    for (size_t i = 0; i < added.size(); i++)
        write_section_header(h + in.section_table + section_header_bytes * (kept + i), added[i]);
    const size_t o = in.optional_header;
    store_le(h + o - pe_signature_and_file_header + 6, new_count, 2); // NumberOfSections
    uint64_t initialized = 0;
    for (size_t i = 0; i < kept; i++)
        if (in.sections[i].characteristics & scn_cnt_initialized_data)
            initialized += in.sections[i].raw_size;
    for (const pe_section &s : added)
        if (s.characteristics & scn_cnt_initialized_data)
            initialized += s.raw_size;
    store_le(h + o + 8, to_u32(initialized, "SizeOfInitializedData"), 4);
    store_le(h + o + 56, to_u32(next_va, "SizeOfImage"), 4);
    store_le(h + o + 68, settings.subsystem, 2);
    store_le(h + in.directory_field(dir_resource), rsrc.virtual_address, 4);
    store_le(h + in.directory_field(dir_resource) + 4, resource_bytes.size(), 4);
    store_le(h + in.directory_field(dir_base_relocation), relocations.rva, 4);
    store_le(h + in.directory_field(dir_base_relocation) + 4, relocations.size, 4);

    // The descriptor, in the kept read-only data.
    uint8_t *d = h + descriptor.offset;
    store_le(d + offsetof(launcher_descriptor, block_rva), payload.virtual_address, 4);
    store_le(d + offsetof(launcher_descriptor, block_size), block_size, 8);
    store_le(d + offsetof(launcher_descriptor, target_spec_rva), payload.virtual_address + target_spec_at, 4);
    store_le(d + offsetof(launcher_descriptor, target_spec_units), settings.target_spec.size(), 4);
    store_le(d + offsetof(launcher_descriptor, product_rva), payload.virtual_address + product_at, 4);
    store_le(d + offsetof(launcher_descriptor, product_units), settings.product.size(), 4);
    store_le(d + offsetof(launcher_descriptor, version_rva), payload.virtual_address + version_at, 4);
    store_le(d + offsetof(launcher_descriptor, version_units), settings.version.size(), 4);
    payload_index_checksum(block, block_size, d + offsetof(launcher_descriptor, index_checksum));

    store_le(h + in.checksum_field(), 0, 4);
    word_sum sum;
    sum.add(head.data(), head.size());
    sum.add(block, block_size);
    sum.add(tail.data(), tail.size());
    store_le(h + in.checksum_field(), sum.finish(image_size), 4);

    try {
        validate_layout(head.data(), head.size(), image_size, false);
    } catch (const image_error &e) {
        throw image_error(std::string("the completed image breaks a loader rule: ") + e.what());
    }
    return parts;
}

std::vector<uint8_t> complete_launcher(const std::vector<uint8_t> &prebuilt, const launcher_settings &settings,
                                       const std::vector<uint8_t> &block)
{
    launcher_parts parts = complete_launcher_parts(prebuilt, settings, block.data(), block.size());
    std::vector<uint8_t> out = std::move(parts.head);
    out.reserve(out.size() + block.size() + parts.tail.size());
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), parts.tail.begin(), parts.tail.end());
    return out;
}

finished_launcher read_finished_launcher(const uint8_t *bytes, size_t size)
{
    finished_launcher f;
    try {
        f.layout = validate_image(bytes, size, true);
    } catch (const image_error &) {
        // Any other program or library breaks some rule of a launcher's
        // layout; that it is none is the clearer line.
        if (std::search(bytes, bytes + size, descriptor_magic, descriptor_magic + sizeof descriptor_magic) ==
            bytes + size)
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
    if (layout_version != LAUNCHER_DESCRIPTOR_LAYOUT_VERSION)
        throw image_error("launcher descriptor layout version " + std::to_string(layout_version) +
                          ", which this packer does not read");
    f.block_rva = field32(offsetof(launcher_descriptor, block_rva));
    f.block_size = r.u64(f.descriptor_offset + offsetof(launcher_descriptor, block_size), "the launcher descriptor");
    if (f.block_rva == 0)
        throw image_error("a prebuilt launcher image that holds no payload yet");
    f.block_offset = read_only_offset(f.layout, f.block_rva, f.block_size, "the payload block");
    f.block_section = f.layout.section_at(f.block_rva, f.block_size)->name;

    auto text = [&](size_t rva_field, size_t units_field, const char *what) {
        const uint32_t rva = field32(rva_field), units = field32(units_field);
        const uint64_t at = read_only_offset(f.layout, rva, (static_cast<uint64_t>(units) + 1) * 2, what);
        std::u16string out;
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
    memcpy(f.index_checksum.data(), bytes + f.descriptor_offset + offsetof(launcher_descriptor, index_checksum), 32);
    f.is_signed = f.layout.certificate_size != 0;
    return f;
}
