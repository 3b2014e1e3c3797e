// PE import, delay-import and export tables, after Microsoft's PE format
// description. pe_image validates the headers and the section table; the
// data directories and section flags the checks need are read here.
#include "tools/pack/dependencies/pe_dependencies.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t export_directory = 0, import_directory = 1, delay_import_directory = 13;
constexpr uint32_t section_mem_execute = 0x20000000;
constexpr size_t import_descriptor_bytes = 20, delay_descriptor_bytes = 32, export_directory_bytes = 40;
// Longest export name compared, in bytes: C++ names run long, but not this long.
constexpr size_t max_export_name_bytes = 65536;

bool fits(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

} // namespace

pe_tables::pe_tables(const std::vector<unsigned char> &bytes) : bytes_(bytes)
{
    pe_image image(bytes); // MZ and PE signatures, section table inside the file
    machine_ = image.machine();
    is_dll_ = image.is_dll();
    pe32_plus_ = image.is_pe32_plus();

    const unsigned char *b = bytes.data();
    const size_t pe = le32(b + 0x3C);
    const size_t optional = pe + 24;
    const size_t optional_size = le16(b + pe + 20);
    const uint16_t magic = le16(b + optional);
    if (magic != 0x20B && magic != 0x10B) {
        char shown[8];
        snprintf(shown, sizeof shown, "%04X", magic);
        throw pe_format_error(std::string("unknown PE optional header (magic 0x") + shown + ")");
    }
    // ImageBase, SizeOfHeaders and the directory count sit at fixed offsets
    // that differ between PE32 and PE32+.
    const size_t count_at = pe32_plus_ ? 108 : 92;
    if (optional_size < count_at + 4)
        throw pe_format_error("truncated PE optional header");
    image_base_ = pe32_plus_ ? le64(b + optional + 24) : le32(b + optional + 28);
    header_bytes_ = le32(b + optional + 60);
    const uint32_t count = le32(b + optional + count_at);
    for (uint32_t i = 0; i < count && count_at + 4 + 8 * (uint64_t)(i + 1) <= optional_size; i++) {
        const unsigned char *d = b + optional + count_at + 4 + 8 * i;
        directories_.emplace_back(le32(d), le32(d + 4));
    }

    // Section flags are not kept by pe_image; its table check (inside the
    // file) covers these reads.
    const size_t table = optional + optional_size;
    const std::vector<pe_image::section> &sections = image.sections();
    for (size_t i = 0; i < sections.size(); i++) {
        const pe_image::section &s = sections[i];
        const uint32_t flags = le32(b + table + 40 * i + 36);
        // The loader maps VirtualSize bytes (SizeOfRawData when it is 0) and
        // fills past the raw data with zeros, which the file does not hold.
        const uint32_t mapped = s.virtual_size != 0 ? s.virtual_size : s.raw_size;
        sections_.push_back({s.virtual_address, mapped, s.raw_offset, mapped < s.raw_size ? mapped : s.raw_size,
                             (flags & section_mem_execute) != 0});
    }
}

std::pair<uint32_t, uint32_t> pe_tables::directory(size_t index) const
{
    return index < directories_.size() ? directories_[index] : std::pair<uint32_t, uint32_t>(0, 0);
}

size_t pe_tables::offset_of(uint64_t rva, uint64_t length, const char *what) const
{
    for (const section_range &s : sections_)
        if (rva >= s.virtual_address && rva - s.virtual_address < s.readable_size) {
            const uint64_t within = rva - s.virtual_address;
            if (length > s.readable_size - within)
                break;
            return (size_t)(s.raw_offset + within);
        }
    // The headers are mapped at RVA 0 as they are in the file.
    if (fits(rva, length, header_bytes_) && fits(rva, length, bytes_.size()))
        return (size_t)rva;
    throw pe_format_error(std::string("the ") + what + " lies outside the file's sections");
}

std::string pe_tables::name_at(uint64_t rva, const char *what) const
{
    const size_t at = offset_of(rva, 1, what);
    // The name may run to the end of its section's data, no further.
    size_t end = at;
    const size_t limit = at + pe_max_library_name_bytes + 1;
    while (end < bytes_.size() && end < limit && bytes_[end] != 0)
        end++;
    if (end == limit)
        throw pe_format_error(std::string("the ") + what + " is longer than " +
                              std::to_string(pe_max_library_name_bytes) + " bytes");
    offset_of(rva, end - at + 1, what); // the NUL too lies inside the section
    if (end == at)
        throw pe_format_error(std::string("the ") + what + " is empty");
    return std::string((const char *)bytes_.data() + at, end - at);
}

std::vector<std::string> pe_tables::imported_libraries() const
{
    std::vector<std::string> names;
    const uint32_t table = directory(import_directory).first;
    if (table == 0)
        return names;
    for (uint64_t rva = table;; rva += import_descriptor_bytes) {
        if (names.size() == pe_max_library_descriptors)
            throw pe_format_error("the import table does not end");
        const unsigned char *d = bytes_.data() + offset_of(rva, import_descriptor_bytes, "import table");
        const uint32_t name = le32(d + 12), address_table = le32(d + 16);
        if (name == 0 || address_table == 0)
            break;
        names.push_back(name_at(name, "imported DLL name"));
    }
    return names;
}

std::vector<std::string> pe_tables::delay_loaded_libraries() const
{
    std::vector<std::string> names;
    const uint32_t table = directory(delay_import_directory).first;
    if (table == 0)
        return names;
    for (uint64_t rva = table;; rva += delay_descriptor_bytes) {
        if (names.size() == pe_max_library_descriptors)
            throw pe_format_error("the delay-import table does not end");
        const unsigned char *d = bytes_.data() + offset_of(rva, delay_descriptor_bytes, "delay-import table");
        const uint32_t attributes = le32(d), name = le32(d + 4);
        if (name == 0)
            break;
        uint64_t name_rva = name;
        // Version 1 descriptors (attribute bit 0 clear, from old linkers)
        // hold virtual addresses instead of RVAs.
        if ((attributes & 1) == 0) {
            if (name < image_base_)
                throw pe_format_error("a delay-import descriptor names an address below the image");
            name_rva = name - image_base_;
        }
        names.push_back(name_at(name_rva, "delay-loaded DLL name"));
    }
    return names;
}

export_kind pe_tables::export_named(const std::string &wanted) const
{
    const auto [table, table_size] = directory(export_directory);
    if (table == 0 || wanted.size() >= max_export_name_bytes)
        return export_kind::absent;
    const unsigned char *dir = bytes_.data() + offset_of(table, export_directory_bytes, "export directory");
    const uint32_t function_count = le32(dir + 20), name_count = le32(dir + 24);
    if (name_count == 0)
        return export_kind::absent;
    const unsigned char *functions =
        bytes_.data() + offset_of(le32(dir + 28), (uint64_t)function_count * 4, "export address table");
    const unsigned char *names = bytes_.data() + offset_of(le32(dir + 32), (uint64_t)name_count * 4, "export name table");
    const unsigned char *ordinals =
        bytes_.data() + offset_of(le32(dir + 36), (uint64_t)name_count * 2, "export ordinal table");
    for (uint32_t i = 0; i < name_count; i++) {
        // Compare in place: the name must hold the wanted bytes and its NUL
        // inside the section, and nothing is copied for the others.
        const uint32_t name_rva = le32(names + 4 * (size_t)i);
        const size_t at = offset_of(name_rva, 1, "export name");
        const size_t room = bytes_.size() - at;
        if (room < wanted.size() + 1 || memcmp(bytes_.data() + at, wanted.c_str(), wanted.size() + 1) != 0)
            continue;
        offset_of(name_rva, wanted.size() + 1, "export name");
        const uint16_t index = le16(ordinals + 2 * (size_t)i);
        if (index >= function_count)
            throw pe_format_error("export " + wanted + " points past the export address table");
        const uint32_t rva = le32(functions + 4 * (size_t)index);
        if (rva >= table && rva - table < table_size)
            return export_kind::forwarded;
        for (const section_range &s : sections_)
            if (s.executable && rva >= s.virtual_address && rva - s.virtual_address < s.mapped_size)
                return export_kind::function;
        return export_kind::data;
    }
    return export_kind::absent;
}
