// PE/COFF reading for the packer: headers, sections, exports, imports and
// the version resource. Layouts follow Microsoft's PE format description.
#include "tools/pack/image/pe_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/pack/host/pack_error.h"

namespace {

constexpr uint32_t export_directory = 0, import_directory = 1, resource_directory = 2;
constexpr uint32_t rt_version = 16;

bool fits(size_t offset, size_t length, size_t size)
{
    return offset <= size && length <= size - offset;
}

} // namespace

std::vector<unsigned char> read_whole_file(const std::string &path)
{
    // By its UTF-8 name on every host (a narrow name on Windows would go
    // through the ANSI code page).
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in)
        throw pack_error("cannot open '" + path + "': " + strerror(errno));
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw pack_error("cannot read '" + path + "'");
    return bytes;
}

pe_image::pe_image(const std::vector<unsigned char> &bytes) : bytes_(bytes)
{
    const size_t size = bytes.size();
    const unsigned char *b = bytes.data();
    if (size < 64 || b[0] != 'M' || b[1] != 'Z')
        throw pe_format_error("not a Windows executable or DLL (no MZ header)");
    uint32_t pe = le32(b + 0x3C);
    if (!fits(pe, 24, size) || memcmp(b + pe, "PE\0\0", 4) != 0)
        throw pe_format_error("not a Windows PE image (no PE signature)");
    machine_ = le16(b + pe + 4);
    uint16_t section_count = le16(b + pe + 6);
    uint16_t optional_size = le16(b + pe + 20);
    characteristics_ = le16(b + pe + 22);
    size_t optional = pe + 24;
    if (!fits(optional, optional_size, size) || optional_size < 2)
        throw pe_format_error("truncated PE optional header");
    magic_ = le16(b + optional);
    // At the same offsets in both forms of the optional header.
    if (optional_size >= 40) {
        section_alignment_ = le32(b + optional + 32);
        file_alignment_ = le32(b + optional + 36);
    }
    size_t count_at = magic_ == 0x20B ? 108 : 92;
    if (magic_ == 0x20B || magic_ == 0x10B) {
        if (optional_size >= count_at + 4) {
            uint32_t count = le32(b + optional + count_at);
            for (uint32_t i = 0; i < count && count_at + 4 + 8 * (i + 1) <= optional_size; i++) {
                const unsigned char *d = b + optional + count_at + 4 + 8 * i;
                directories_.emplace_back(le32(d), le32(d + 4));
            }
        }
    }
    size_t table = optional + optional_size;
    if (!fits(table, (size_t)section_count * 40, size))
        throw pe_format_error("truncated PE section table");
    for (uint16_t i = 0; i < section_count; i++) {
        const unsigned char *s = b + table + 40 * i;
        section sec;
        sec.name.assign((const char *)s, strnlen((const char *)s, 8));
        sec.virtual_size = le32(s + 8);
        sec.virtual_address = le32(s + 12);
        sec.raw_size = le32(s + 16);
        sec.raw_offset = le32(s + 20);
        if (!fits(sec.raw_offset, sec.raw_size, size))
            throw pe_format_error("PE section " + sec.name + " lies past the end of the file");
        sections_.push_back(sec);
    }
}

size_t pe_image::offset_of(uint32_t rva, size_t length) const
{
    for (const section &s : sections_) {
        if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
            size_t within = rva - s.virtual_address;
            if (length > s.raw_size - within)
                break;
            return s.raw_offset + within;
        }
    }
    throw pe_format_error("PE data at RVA " + std::to_string(rva) + " lies outside the file's sections");
}

std::string pe_image::c_string_at(uint32_t rva) const
{
    size_t at = offset_of(rva, 1);
    size_t end = at;
    while (end < bytes_.size() && bytes_[end] != 0)
        end++;
    if (end == bytes_.size())
        throw pe_format_error("unterminated name in the PE image");
    return std::string((const char *)bytes_.data() + at, end - at);
}

std::vector<std::string> pe_image::export_names() const
{
    std::vector<std::string> names;
    if (directories_.size() <= export_directory || directories_[export_directory].first == 0)
        return names;
    const unsigned char *dir = bytes_.data() + offset_of(directories_[export_directory].first, 40);
    uint32_t count = le32(dir + 24);
    uint32_t table = le32(dir + 32);
    if (count == 0)
        return names;
    const unsigned char *rvas = bytes_.data() + offset_of(table, (size_t)count * 4);
    for (uint32_t i = 0; i < count; i++)
        names.push_back(c_string_at(le32(rvas + 4 * i)));
    return names;
}

std::vector<std::string> pe_image::imported_libraries() const
{
    std::vector<std::string> names;
    if (directories_.size() <= import_directory || directories_[import_directory].first == 0)
        return names;
    uint32_t rva = directories_[import_directory].first;
    for (;; rva += 20) {
        const unsigned char *d = bytes_.data() + offset_of(rva, 20);
        bool end = true;
        for (int i = 0; i < 20; i++)
            end = end && d[i] == 0;
        if (end)
            break;
        names.push_back(c_string_at(le32(d + 12)));
    }
    return names;
}

namespace {

// One node of a version resource: wLength, wValueLength, wType, a
// NUL-terminated UTF-16 key, padding to 32 bits, the value, padding, and
// the children up to wLength. Offsets count from the resource's start,
// which is 32-bit aligned.
struct version_node {
    std::u16string key;
    size_t value_at = 0, value_bytes = 0, children_at = 0, end = 0;
    bool text = false;
};

version_node read_version_node(const unsigned char *data, size_t size, size_t at)
{
    if (!fits(at, 6, size))
        throw pe_format_error("truncated version resource");
    version_node node;
    size_t length = le16(data + at);
    size_t value_length = le16(data + at + 2);
    node.text = le16(data + at + 4) == 1;
    if (length < 6 || !fits(at, length, size))
        throw pe_format_error("malformed version resource");
    node.end = at + length;
    size_t p = at + 6;
    while (true) {
        if (p + 2 > node.end)
            throw pe_format_error("malformed version resource key");
        char16_t unit = (char16_t)le16(data + p);
        p += 2;
        if (unit == 0)
            break;
        node.key.push_back(unit);
    }
    p = (p + 3) & ~(size_t)3;
    node.value_at = p;
    node.value_bytes = node.text ? value_length * 2 : value_length;
    if (node.value_bytes > 0 && (p > node.end || node.value_bytes > node.end - p))
        throw pe_format_error("malformed version resource value");
    node.children_at = (p + node.value_bytes + 3) & ~(size_t)3;
    return node;
}

std::vector<version_node> children_of(const unsigned char *data, size_t size, const version_node &parent)
{
    std::vector<version_node> out;
    for (size_t at = parent.children_at; at + 6 <= parent.end;) {
        version_node child = read_version_node(data, size, at);
        if (child.end > parent.end)
            throw pe_format_error("malformed version resource");
        out.push_back(child);
        at = (child.end + 3) & ~(size_t)3;
    }
    return out;
}

} // namespace

pe_image::version_info pe_image::version_resource() const
{
    version_info info;
    if (directories_.size() <= resource_directory || directories_[resource_directory].first == 0)
        return info;
    uint32_t root_rva = directories_[resource_directory].first;
    // Resource tree: type, then name, then language; take the first entry
    // at the last two levels.
    auto entries = [&](uint32_t dir_offset) {
        const unsigned char *dir = bytes_.data() + offset_of(root_rva + dir_offset, 16);
        uint32_t count = (uint32_t)le16(dir + 12) + le16(dir + 14);
        const unsigned char *first = bytes_.data() + offset_of(root_rva + dir_offset + 16, (size_t)count * 8);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t i = 0; i < count; i++)
            out.emplace_back(le32(first + 8 * i), le32(first + 8 * i + 4));
        return out;
    };
    uint32_t node = 0;
    bool found = false;
    for (auto [id, target] : entries(0))
        if (id == rt_version && (target & 0x80000000u)) {
            node = target & 0x7FFFFFFFu;
            found = true;
        }
    if (!found)
        return info;
    for (int level = 0; level < 2; level++) {
        auto list = entries(node);
        if (list.empty())
            return info;
        node = list.front().second;
        if (level == 0 && !(node & 0x80000000u))
            throw pe_format_error("malformed resource tree");
        node &= 0x7FFFFFFFu;
    }
    const unsigned char *leaf = bytes_.data() + offset_of(root_rva + node, 16);
    uint32_t data_rva = le32(leaf), data_size = le32(leaf + 4);
    const unsigned char *data = bytes_.data() + offset_of(data_rva, data_size);

    version_node root = read_version_node(data, data_size, 0);
    if (root.value_bytes >= 52 && le32(data + root.value_at) == 0xFEEF04BDu) {
        uint32_t ms = le32(data + root.value_at + 8), ls = le32(data + root.value_at + 12);
        info.file_version = std::vector<uint16_t>{(uint16_t)(ms >> 16), (uint16_t)ms, (uint16_t)(ls >> 16), (uint16_t)ls};
    }
    for (const version_node &block : children_of(data, data_size, root)) {
        if (block.key != u"StringFileInfo")
            continue;
        for (const version_node &table : children_of(data, data_size, block))
            for (const version_node &string : children_of(data, data_size, table)) {
                std::u16string value;
                for (size_t i = 0; i + 1 < string.value_bytes; i += 2) {
                    char16_t unit = (char16_t)le16(data + string.value_at + i);
                    if (unit == 0)
                        break;
                    value.push_back(unit);
                }
                info.strings[string.key] = value;
            }
    }
    return info;
}

std::optional<std::string> application_library_problem(const std::vector<unsigned char> &bytes)
{
    try {
        pe_image image(bytes);
        if (image.machine() != pe_machine_amd64 || !image.is_pe32_plus()) {
            char machine[16];
            snprintf(machine, sizeof machine, "0x%04X", image.machine());
            return std::string("not a 64-bit x86 Windows DLL (machine ") + machine +
                   (image.machine() == 0x14C ? ", 32-bit x86" : "") + ")";
        }
        if (!image.is_dll())
            return std::string("not a DLL (a Windows program, not a library)");
        for (const std::string &name : image.export_names())
            if (name == "run_code")
                return std::nullopt;
        return std::string("the DLL exports no run_code");
    } catch (const pe_format_error &e) {
        return std::string(e.what());
    }
}
