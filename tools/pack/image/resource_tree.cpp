// Resource section, version resource and icon resources, written through
// byte_writer: each table is written where the one before it ends, and the
// offsets that point at it are patched in once it is placed. Layouts follow
// Microsoft's PE format description (.rsrc section) and the VS_VERSIONINFO,
// ICONDIR and GRPICONDIR structures.
#include "tools/pack/image/resource_tree.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "tools/pack/image/image_bytes.h"

namespace {

// Directory entries: the high bit of the first field marks a name given as
// text, the high bit of the second one a subdirectory (else a data entry).
constexpr uint32_t entry_is_named = 0x80000000u;
constexpr uint32_t entry_is_directory = 0x80000000u;
constexpr size_t directory_table_bytes = 16;
constexpr size_t directory_entry_bytes = 8;
constexpr size_t data_entry_bytes = 16;
// The loader reads resource data with 8-byte loads at most; 8 keeps every
// item aligned for them.
constexpr size_t resource_data_alignment = 8;

// A directory table with every entry's target left 0; returns where each
// entry's target field lies.
std::vector<size_t> write_directory(byte_writer &w, const std::vector<uint16_t> &ids)
{
    w.u32(0); // Characteristics
    w.u32(0); // TimeDateStamp: none, so that the bytes depend on the input only
    w.u16(0); // MajorVersion
    w.u16(0); // MinorVersion
    w.u16(0); // NumberOfNamedEntries
    w.u16(static_cast<uint16_t>(ids.size()));
    std::vector<size_t> targets;
    for (uint16_t id : ids) {
        w.u32(id);
        targets.push_back(w.size());
        w.u32(0);
    }
    return targets;
}

uint32_t section_offset(size_t at)
{
    if (at > 0x7FFFFFFFu)
        throw image_error("the resource section grows past 2 GiB");
    return static_cast<uint32_t>(at);
}

template <typename Key>
std::vector<uint16_t> distinct(const std::vector<const resource_entry *> &group, Key key)
{
    std::vector<uint16_t> ids;
    for (const resource_entry *e : group)
        if (ids.empty() || ids.back() != key(*e))
            ids.push_back(key(*e));
    return ids;
}

} // namespace

std::vector<uint8_t> build_resource_section(std::vector<resource_entry> entries, uint32_t section_rva)
{
    auto order = [](const resource_entry &e) { return std::make_tuple(e.type, e.id, e.language); };
    std::sort(entries.begin(), entries.end(),
              [&](const resource_entry &a, const resource_entry &b) { return order(a) < order(b); });
    for (size_t i = 1; i < entries.size(); i++)
        if (order(entries[i - 1]) == order(entries[i]))
            throw image_error("two resources of type " + std::to_string(entries[i].type) + " with id " +
                              std::to_string(entries[i].id) + " and language " + std::to_string(entries[i].language));

    byte_writer w;
    // Level 1: one entry per type.
    std::vector<const resource_entry *> all;
    for (const resource_entry &e : entries)
        all.push_back(&e);
    std::vector<uint16_t> types = distinct(all, [](const resource_entry &e) { return e.type; });
    std::vector<size_t> type_targets = write_directory(w, types);

    // Level 2: per type, one entry per id. Tables follow breadth first, so
    // the tables of one level lie together.
    struct id_group {
        std::vector<const resource_entry *> entries;
        size_t target = 0;
    };
    std::vector<id_group> id_groups;
    for (size_t t = 0; t < types.size(); t++) {
        std::vector<const resource_entry *> of_type;
        for (const resource_entry *e : all)
            if (e->type == types[t])
                of_type.push_back(e);
        w.patch_u32(type_targets[t], entry_is_directory | section_offset(w.size()));
        std::vector<uint16_t> ids = distinct(of_type, [](const resource_entry &e) { return e.id; });
        std::vector<size_t> id_targets = write_directory(w, ids);
        for (size_t i = 0; i < ids.size(); i++) {
            id_group g;
            g.target = id_targets[i];
            for (const resource_entry *e : of_type)
                if (e->id == ids[i])
                    g.entries.push_back(e);
            id_groups.push_back(std::move(g));
        }
    }

    // Level 3: per id, one entry per language, each pointing at a data entry.
    std::vector<size_t> language_targets;
    for (const id_group &g : id_groups) {
        w.patch_u32(g.target, entry_is_directory | section_offset(w.size()));
        std::vector<uint16_t> languages = distinct(g.entries, [](const resource_entry &e) { return e.language; });
        std::vector<size_t> targets = write_directory(w, languages);
        language_targets.insert(language_targets.end(), targets.begin(), targets.end());
    }

    // The data entries, in the order of the leaves, then the data.
    std::vector<size_t> data_rva_fields;
    for (size_t i = 0; i < all.size(); i++) {
        w.patch_u32(language_targets[i], section_offset(w.size()));
        data_rva_fields.push_back(w.size());
        w.u32(0); // OffsetToData: an RVA, filled below
        if (all[i]->data.size() > 0xFFFFFFFFu)
            throw image_error("a resource larger than 4 GiB");
        w.u32(static_cast<uint32_t>(all[i]->data.size()));
        w.u32(0); // CodePage
        w.u32(0); // Reserved
    }
    for (size_t i = 0; i < all.size(); i++) {
        w.align(resource_data_alignment);
        uint64_t rva = static_cast<uint64_t>(section_rva) + w.size();
        if (rva > 0xFFFFFFFFu)
            throw image_error("the resource section lies past 4 GiB");
        w.patch_u32(data_rva_fields[i], static_cast<uint32_t>(rva));
        w.append(all[i]->data);
    }
    return w.take();
}

std::vector<resource_entry> read_resource_section(const uint8_t *section, size_t section_size, uint32_t section_rva,
                                                  uint32_t directory_rva)
{
    byte_reader r(section, section_size);
    if (directory_rva < section_rva || directory_rva - section_rva >= section_size)
        throw image_error("the resource directory lies outside its section");
    const size_t root = directory_rva - section_rva;

    // Offsets in the tree count from the root. Returns (id, target) pairs.
    auto entries_at = [&](uint32_t offset, int level) {
        size_t table = root + offset;
        uint16_t named = r.u16(table + 12, "a resource directory table");
        uint16_t numbered = r.u16(table + 14, "a resource directory table");
        size_t count = static_cast<size_t>(named) + numbered;
        if (!range_fits(table + directory_table_bytes, count * directory_entry_bytes, section_size))
            throw image_error("a resource directory table runs past its section");
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t i = 0; i < count; i++) {
            size_t at = table + directory_table_bytes + i * directory_entry_bytes;
            uint32_t name = r.u32(at, "a resource directory entry");
            uint32_t target = r.u32(at + 4, "a resource directory entry");
            if (name & entry_is_named)
                throw image_error("a resource named by text (only numbered resources are supported)");
            if (name > 0xFFFFu)
                throw image_error("a resource id above 65535");
            bool directory = (target & entry_is_directory) != 0;
            if (directory != (level < 2))
                throw image_error("the resource tree does not have three levels (type, id, language)");
            out.emplace_back(name, target & ~entry_is_directory);
        }
        return out;
    };

    std::vector<resource_entry> out;
    for (auto [type, type_table] : entries_at(0, 0))
        for (auto [id, id_table] : entries_at(type_table, 1))
            for (auto [language, data_entry] : entries_at(id_table, 2)) {
                size_t at = root + data_entry;
                uint32_t data_rva = r.u32(at, "a resource data entry");
                uint32_t data_size = r.u32(at + 4, "a resource data entry");
                if (data_rva < section_rva || !range_fits(data_rva - section_rva, data_size, section_size))
                    throw image_error("resource data lies outside the resource section");
                resource_entry e;
                e.type = static_cast<uint16_t>(type);
                e.id = static_cast<uint16_t>(id);
                e.language = static_cast<uint16_t>(language);
                const uint8_t *data = section + (data_rva - section_rva);
                e.data.assign(data, data + data_size);
                out.push_back(std::move(e));
            }
    return out;
}

// ---------------------------------------------------------------------------
// Version resource.

namespace {

constexpr uint32_t fixed_file_info_signature = 0xFEEF04BDu;
constexpr uint32_t fixed_file_info_version = 0x00010000u; // structure version 1.0
constexpr uint32_t fixed_file_flags_mask = 0x3Fu;         // VS_FFI_FILEFLAGSMASK
constexpr uint32_t vos_nt_windows32 = 0x00040004u;
constexpr uint32_t vft_app = 1u;
constexpr uint16_t code_page_utf16 = 1200;
constexpr uint16_t node_binary = 0, node_text = 1;
constexpr size_t fixed_file_info_bytes = 52;

// The StringFileInfo keys, in the order they are written.
const std::pair<const char16_t *, std::u16string version_fields::*> string_keys[] = {
    {u"CompanyName", &version_fields::company_name},
    {u"FileDescription", &version_fields::file_description},
    {u"FileVersion", &version_fields::file_version},
    {u"InternalName", &version_fields::internal_name},
    {u"LegalCopyright", &version_fields::legal_copyright},
    {u"OriginalFilename", &version_fields::original_filename},
    {u"ProductName", &version_fields::product_name},
    {u"ProductVersion", &version_fields::product_version},
};

// Every node: wLength, wValueLength, wType, the key with its NUL, padding
// to 32 bits, the value, then the children, each on a 32-bit boundary.
// wLength covers the node up to the end of its last child.
size_t begin_node(byte_writer &w, const std::u16string &key, size_t value_length, uint16_t type)
{
    w.align(4);
    size_t start = w.size();
    w.u16(0);
    w.u16(static_cast<uint16_t>(value_length));
    w.u16(type);
    w.text(key);
    w.align(4);
    return start;
}

void end_node(byte_writer &w, size_t start)
{
    size_t length = w.size() - start;
    if (length > 0xFFFFu)
        throw image_error("the version resource's texts are too long (a block holds at most 65535 bytes)");
    w.patch_u16(start, static_cast<uint16_t>(length));
}

std::string ascii(const char16_t *key)
{
    std::string out;
    for (; *key; key++)
        out.push_back(static_cast<char>(*key));
    return out;
}

std::u16string hex8(uint32_t value)
{
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string out;
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(digits[(value >> shift) & 0xF]);
    return out;
}

struct version_node {
    std::u16string key;
    uint16_t type = 0;
    size_t value_at = 0, value_bytes = 0, children_at = 0, end = 0;
};

version_node read_node(const byte_reader &r, size_t at, size_t limit)
{
    version_node node;
    size_t length = r.u16(at, "a version resource block");
    size_t value_length = r.u16(at + 2, "a version resource block");
    node.type = r.u16(at + 4, "a version resource block");
    if (length < 6 || !range_fits(at, length, limit))
        throw image_error("a version resource block runs past the block that holds it");
    node.end = at + length;
    size_t p = at + 6;
    for (;;) {
        if (p + 2 > node.end)
            throw image_error("a version resource key without its NUL");
        uint16_t unit = r.u16(p, "a version resource key");
        p += 2;
        if (unit == 0)
            break;
        node.key.push_back(static_cast<char16_t>(unit));
    }
    node.value_at = align_up(p, 4);
    node.value_bytes = node.type == node_text ? value_length * 2 : value_length;
    if (node.value_bytes > 0 && !range_fits(node.value_at, node.value_bytes, node.end))
        throw image_error("a version resource value runs past its block");
    node.children_at = align_up(node.value_at + node.value_bytes, 4);
    return node;
}

std::vector<version_node> children_of(const byte_reader &r, const version_node &parent)
{
    std::vector<version_node> out;
    for (size_t at = parent.children_at; at + 6 <= parent.end; at = align_up(out.back().end, 4))
        out.push_back(read_node(r, at, parent.end));
    return out;
}

} // namespace

std::array<uint16_t, 4> version_numbers(const std::vector<uint16_t> &given)
{
    if (given.size() > 4)
        throw image_error("a version has at most four numbers, not " + std::to_string(given.size()));
    std::array<uint16_t, 4> out{};
    std::copy(given.begin(), given.end(), out.begin());
    return out;
}

std::vector<uint8_t> build_version_info(const version_fields &fields)
{
    byte_writer w;
    const uint32_t high = static_cast<uint32_t>(fields.numbers[0]) << 16 | fields.numbers[1];
    const uint32_t low = static_cast<uint32_t>(fields.numbers[2]) << 16 | fields.numbers[3];

    size_t root = begin_node(w, u"VS_VERSION_INFO", fixed_file_info_bytes, node_binary);
    size_t fixed_start = w.size();
    w.u32(fixed_file_info_signature);
    w.u32(fixed_file_info_version);
    w.u32(high); // file version
    w.u32(low);
    w.u32(high); // product version
    w.u32(low);
    w.u32(fixed_file_flags_mask);
    w.u32(0); // flags: no debug, pre-release or patched build
    w.u32(vos_nt_windows32);
    w.u32(vft_app);
    w.u32(0); // subtype
    w.u32(0); // date, high and low: none, so that the bytes depend on the input only
    w.u32(0);
    if (w.size() - fixed_start != fixed_file_info_bytes)
        throw std::logic_error("VS_FIXEDFILEINFO size");

    bool any_string = false;
    for (const auto &key : string_keys)
        any_string = any_string || !(fields.*key.second).empty();
    if (any_string) {
        size_t file_info = begin_node(w, u"StringFileInfo", 0, node_text);
        size_t table = begin_node(w, hex8(static_cast<uint32_t>(fields.language) << 16 | code_page_utf16), 0, node_text);
        for (const auto &[key, member] : string_keys) {
            const std::u16string &value = fields.*member;
            if (value.empty())
                continue;
            if (value.find(u'\0') != std::u16string::npos)
                throw image_error("the version resource's " + ascii(key) + " holds a NUL character");
            if (value.size() + 1 > 0xFFFFu)
                throw image_error("the version resource's " + ascii(key) + " is too long");
            size_t string = begin_node(w, key, value.size() + 1, node_text);
            w.text(value);
            end_node(w, string);
        }
        end_node(w, table);
        end_node(w, file_info);
    }

    size_t var_info = begin_node(w, u"VarFileInfo", 0, node_text);
    size_t translation = begin_node(w, u"Translation", 4, node_binary);
    w.u16(fields.language);
    w.u16(code_page_utf16);
    end_node(w, translation);
    end_node(w, var_info);
    end_node(w, root);
    return w.take();
}

version_info read_version_info(const std::vector<uint8_t> &bytes)
{
    byte_reader r(bytes);
    version_node root = read_node(r, 0, bytes.size());
    if (root.key != u"VS_VERSION_INFO")
        throw image_error("the version resource does not start with VS_VERSION_INFO");
    if (root.value_bytes < fixed_file_info_bytes ||
        r.u32(root.value_at, "VS_FIXEDFILEINFO") != fixed_file_info_signature)
        throw image_error("the version resource has no VS_FIXEDFILEINFO");
    version_info info;
    auto numbers = [&](size_t at) {
        uint32_t high = r.u32(at, "VS_FIXEDFILEINFO"), low = r.u32(at + 4, "VS_FIXEDFILEINFO");
        return std::array<uint16_t, 4>{static_cast<uint16_t>(high >> 16), static_cast<uint16_t>(high),
                                       static_cast<uint16_t>(low >> 16), static_cast<uint16_t>(low)};
    };
    info.file_numbers = numbers(root.value_at + 8);
    info.product_numbers = numbers(root.value_at + 16);
    info.file_os = r.u32(root.value_at + 32, "VS_FIXEDFILEINFO");
    info.file_type = r.u32(root.value_at + 36, "VS_FIXEDFILEINFO");

    for (const version_node &block : children_of(r, root)) {
        if (block.key == u"StringFileInfo") {
            for (const version_node &table : children_of(r, block)) {
                version_info::string_table t;
                t.key = table.key;
                for (const version_node &s : children_of(r, table)) {
                    std::u16string value;
                    for (size_t i = 0; i + 1 < s.value_bytes; i += 2) {
                        uint16_t unit = r.u16(s.value_at + i, "a version string");
                        if (unit == 0)
                            break;
                        value.push_back(static_cast<char16_t>(unit));
                    }
                    t.strings.emplace_back(s.key, value);
                }
                info.string_tables.push_back(std::move(t));
            }
        } else if (block.key == u"VarFileInfo") {
            for (const version_node &var : children_of(r, block))
                if (var.key == u"Translation")
                    for (size_t i = 0; i + 4 <= var.value_bytes; i += 4)
                        info.translations.push_back(r.u32(var.value_at + i, "a translation"));
        }
    }
    return info;
}

// ---------------------------------------------------------------------------
// Icons.

namespace {

constexpr size_t icon_header_bytes = 6;
constexpr size_t icon_entry_bytes = 16;
constexpr uint16_t icon_type = 1, cursor_type = 2;
constexpr uint32_t bitmap_info_header_bytes = 40;
const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

} // namespace

std::vector<resource_entry> icon_resources(const std::vector<uint8_t> &ico, uint16_t group_id, uint16_t language)
{
    if (ico.size() > max_icon_file_bytes)
        throw image_error("not an icon: the file holds " + std::to_string(ico.size()) + " bytes, more than the " +
                          std::to_string(max_icon_file_bytes) + " an icon may have");
    byte_reader r(ico);
    if (ico.size() < icon_header_bytes || r.u16(0, "ICONDIR") != 0)
        throw image_error("not an icon (.ico) file: no icon directory at its start");
    uint16_t type = r.u16(2, "ICONDIR");
    if (type != icon_type)
        throw image_error(type == cursor_type ? "a cursor (.cur) file, not an icon"
                                              : "not an icon (.ico) file: resource type " + std::to_string(type));
    uint16_t count = r.u16(4, "ICONDIR");
    if (count == 0)
        throw image_error("the icon file holds no image");
    const size_t directory_end = icon_header_bytes + static_cast<size_t>(count) * icon_entry_bytes;
    if (directory_end > ico.size())
        throw image_error("the icon file ends inside its directory of " + std::to_string(count) + " images");

    struct image {
        size_t entry, offset, size;
    };
    std::vector<image> images;
    for (size_t i = 0; i < count; i++) {
        size_t entry = icon_header_bytes + i * icon_entry_bytes;
        uint32_t size = r.u32(entry + 8, "ICONDIRENTRY");
        uint32_t offset = r.u32(entry + 12, "ICONDIRENTRY");
        std::string which = "icon image " + std::to_string(i + 1) + " of " + std::to_string(count);
        if (offset < directory_end || !range_fits(offset, size, ico.size()))
            throw image_error(which + " lies outside the file's image data");
        bool png = size >= sizeof png_signature && memcmp(ico.data() + offset, png_signature, sizeof png_signature) == 0;
        bool bitmap = size >= bitmap_info_header_bytes && r.u32(offset, "an icon image") == bitmap_info_header_bytes;
        if (!png && !bitmap)
            throw image_error(which + " is neither a PNG image nor a bitmap");
        images.push_back({entry, offset, size});
    }
    std::vector<image> by_offset = images;
    std::sort(by_offset.begin(), by_offset.end(), [](const image &a, const image &b) { return a.offset < b.offset; });
    for (size_t i = 1; i < by_offset.size(); i++)
        if (by_offset[i].offset < by_offset[i - 1].offset + by_offset[i - 1].size)
            throw image_error("two images of the icon file overlap");

    // GRPICONDIR: the ICONDIR header, then per image the first twelve bytes
    // of its ICONDIRENTRY followed by the RT_ICON id instead of the offset.
    std::vector<resource_entry> out;
    byte_writer group;
    group.u16(0);
    group.u16(icon_type);
    group.u16(count);
    for (size_t i = 0; i < images.size(); i++) {
        const uint16_t id = static_cast<uint16_t>(i + 1);
        group.append(ico.data() + images[i].entry, 12);
        group.u16(id);
        resource_entry e;
        e.type = rt_icon;
        e.id = id;
        e.language = language;
        e.data.assign(ico.begin() + static_cast<std::ptrdiff_t>(images[i].offset),
                      ico.begin() + static_cast<std::ptrdiff_t>(images[i].offset + images[i].size));
        out.push_back(std::move(e));
    }
    resource_entry g;
    g.type = rt_group_icon;
    g.id = group_id;
    g.language = language;
    g.data = group.take();
    out.push_back(std::move(g));
    return out;
}
