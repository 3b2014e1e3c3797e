// The resource section, built from data: the entries as a tree of maps
// (type, id, language) written level by level, each table where the one
// before it ends and the entries that point at it patched in once it is
// placed; and the icon resources. Layouts follow Microsoft's PE format
// description (.rsrc section) and the ICONDIR and GRPICONDIR structures.
#include "tools/pack/image/resource_tree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "tools/pack/image/image_bytes.h"
#include "tools/pack/image/pe_format.h"

namespace {

// Directory entries: the high bit of the first field marks a name given as
// text, the high bit of the second one a subdirectory (else a data entry).
constexpr uint32_t entry_is_named = 0x80000000u;
constexpr uint32_t entry_is_directory = 0x80000000u;
using rd = pe_format::resource_directory;
using rde = pe_format::resource_directory_entry;
using de = pe_format::resource_data_entry;
constexpr size_t directory_table_bytes = sizeof(rd);
constexpr size_t directory_entry_bytes = sizeof(rde);
// The loader reads resource data with 8-byte loads at most; 8 keeps every
// item aligned for them.
constexpr size_t resource_data_alignment = 8;

// The tree as data: per type, per id, per language, the resource.
using language_level = std::map<uint16_t, const resource_entry *>;
using id_level = std::map<uint16_t, language_level>;
using type_level = std::map<uint16_t, id_level>;

// A directory table with every entry's target left 0; returns where each
// entry's target field lies.
template <typename Level>
std::vector<size_t> write_directory(byte_writer &w, const Level &level)
{
    const size_t table = w.size();
    // Characteristics, TimeDateStamp (none, so that the bytes depend on the
    // input only), the versions and the named entries: all 0.
    w.zeros(sizeof(rd));
    w.patch_u16(table + offsetof(rd, number_of_id_entries), static_cast<uint16_t>(level.size()));
    std::vector<size_t> targets;
    for (const auto &node : level) {
        const size_t entry = w.size();
        w.zeros(sizeof(rde));
        w.patch_u32(entry + offsetof(rde, name_or_id), node.first);
        targets.push_back(entry + offsetof(rde, offset));
    }
    return targets;
}

uint32_t section_offset(size_t at)
{
    if (at > 0x7FFFFFFFu)
        throw image_error("the resource section grows past 2 GiB");
    return static_cast<uint32_t>(at);
}

// One level of the tree: a table per node of the level before, each where
// the one before it ends (so the tables of one level lie together), and
// the entry that points at it patched. Returns the nodes of the next level
// with the places of the entries that are to point at them.
template <typename Level>
std::vector<std::pair<size_t, const typename Level::mapped_type *>>
write_level(byte_writer &w, const std::vector<std::pair<size_t, const Level *>> &tables, bool root)
{
    std::vector<std::pair<size_t, const typename Level::mapped_type *>> next;
    for (const auto &[pointer_field, level] : tables) {
        if (!root)
            w.patch_u32(pointer_field, entry_is_directory | section_offset(w.size()));
        const std::vector<size_t> targets = write_directory(w, *level);
        size_t i = 0;
        for (const auto &node : *level)
            next.emplace_back(targets[i++], &node.second);
    }
    return next;
}

// The data entries, in the order of the leaves, then the data, each item
// aligned.
void write_data(byte_writer &w, const std::vector<std::pair<size_t, const resource_entry *const *>> &leaves,
                uint32_t section_rva)
{
    std::vector<size_t> data_rva_fields;
    for (const auto &[pointer_field, leaf] : leaves) {
        w.patch_u32(pointer_field, section_offset(w.size()));
        const size_t entry = w.size();
        w.zeros(sizeof(de)); // OffsetToData is filled below; CodePage and Reserved stay 0
        data_rva_fields.push_back(entry + offsetof(de, data_rva));
        if ((*leaf)->data.size() > 0xFFFFFFFFu)
            throw image_error("a resource larger than 4 GiB");
        w.patch_u32(entry + offsetof(de, size), static_cast<uint32_t>((*leaf)->data.size()));
    }
    for (size_t i = 0; i < leaves.size(); i++) {
        w.align(resource_data_alignment);
        uint64_t rva = static_cast<uint64_t>(section_rva) + w.size();
        if (rva > 0xFFFFFFFFu)
            throw image_error("the resource section lies past 4 GiB");
        w.patch_u32(data_rva_fields[i], static_cast<uint32_t>(rva));
        w.append((*leaves[i].second)->data);
    }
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
    // The maps keep every level ordered by number, as the loader's binary
    // search needs.
    type_level tree;
    for (const resource_entry &e : entries)
        tree[e.type][e.id][e.language] = &e;

    byte_writer w;
    const auto ids = write_level<type_level>(w, {{0, &tree}}, true);
    const auto languages = write_level(w, ids, false);
    const auto leaves = write_level(w, languages, false);
    write_data(w, leaves, section_rva);
    return w.take();
}

namespace {

// The walk of a resource tree in a section: each table's entries and each
// data entry's bytes, every offset checked against the section.
struct tree_reader {
    const uint8_t *section;
    size_t section_size;
    uint32_t section_rva;
    size_t root; // the root table's offset in the section
    byte_reader r{section, section_size};

    tree_reader(const uint8_t *bytes, size_t size, uint32_t rva, uint32_t directory_rva)
        : section(bytes), section_size(size), section_rva(rva), root(directory_rva - rva)
    {
        if (directory_rva < section_rva || directory_rva - section_rva >= section_size)
            throw image_error("the resource directory lies outside its section");
    }

    // The (id, target) pairs of the table at offset from the root, at
    // level 0 (types), 1 (ids) or 2 (languages). An entry named by text is
    // refused, or passed over when skip_named is set.
    std::vector<std::pair<uint32_t, uint32_t>> entries_at(uint32_t offset, int level, bool skip_named) const
    {
        size_t table = root + offset;
        uint16_t named = r.u16(table + offsetof(rd, number_of_name_entries), "a resource directory table");
        uint16_t numbered = r.u16(table + offsetof(rd, number_of_id_entries), "a resource directory table");
        size_t count = static_cast<size_t>(named) + numbered;
        if (!range_fits(table + directory_table_bytes, count * directory_entry_bytes, section_size))
            throw image_error("a resource directory table runs past its section");
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t i = 0; i < count; i++) {
            size_t at = table + directory_table_bytes + i * directory_entry_bytes;
            uint32_t name = r.u32(at + offsetof(rde, name_or_id), "a resource directory entry");
            uint32_t target = r.u32(at + offsetof(rde, offset), "a resource directory entry");
            if ((name & entry_is_named) && skip_named)
                continue;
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
    }

    std::vector<uint8_t> data_at(uint32_t data_entry) const
    {
        size_t at = root + data_entry;
        uint32_t data_rva = r.u32(at + offsetof(de, data_rva), "a resource data entry");
        uint32_t data_size = r.u32(at + offsetof(de, size), "a resource data entry");
        if (data_rva < section_rva || !range_fits(data_rva - section_rva, data_size, section_size))
            throw image_error("resource data lies outside the resource section");
        const uint8_t *data = section + (data_rva - section_rva);
        return std::vector<uint8_t>(data, data + data_size);
    }
};

} // namespace

std::vector<resource_entry> read_resource_section(const uint8_t *section, size_t section_size, uint32_t section_rva,
                                                  uint32_t directory_rva)
{
    const tree_reader tree(section, section_size, section_rva, directory_rva);
    std::vector<resource_entry> out;
    for (auto [type, type_table] : tree.entries_at(0, 0, false))
        for (auto [id, id_table] : tree.entries_at(type_table, 1, false))
            for (auto [language, data_entry] : tree.entries_at(id_table, 2, false)) {
                resource_entry e;
                e.type = static_cast<uint16_t>(type);
                e.id = static_cast<uint16_t>(id);
                e.language = static_cast<uint16_t>(language);
                e.data = tree.data_at(data_entry);
                out.push_back(std::move(e));
            }
    return out;
}

std::optional<std::vector<uint8_t>> find_resource(const uint8_t *section, size_t section_size, uint32_t section_rva,
                                                  uint32_t directory_rva, uint16_t type, uint16_t id)
{
    const tree_reader tree(section, section_size, section_rva, directory_rva);
    for (auto [found_type, type_table] : tree.entries_at(0, 0, true))
        if (found_type == type)
            for (auto [found_id, id_table] : tree.entries_at(type_table, 1, true))
                if (found_id == id)
                    for (auto [language, data_entry] : tree.entries_at(id_table, 2, true))
                        return tree.data_at(data_entry);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Icons.

namespace {

// ICONDIR, at an .ico file's start and, with its entries shortened, at the
// start of RT_GROUP_ICON's data (GRPICONDIR).
struct icon_dir {
    uint16_t reserved, type, count;
};
static_assert(sizeof(icon_dir) == 6, "ICONDIR");

struct icon_dir_entry {
    uint8_t width, height, color_count, reserved;
    uint16_t planes, bit_count;
    uint32_t bytes_in_res, image_offset;
};
static_assert(sizeof(icon_dir_entry) == 16, "ICONDIRENTRY");

constexpr uint16_t icon_type = 1, cursor_type = 2;
constexpr uint32_t bitmap_info_header_bytes = 40;
const uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct icon_image {
    size_t entry, offset, size;
};

// The images that an .ico file's directory lists, each checked to be a PNG
// image or a bitmap inside the file, none overlapping another.
std::vector<icon_image> icon_images(const std::vector<uint8_t> &ico)
{
    if (ico.size() > max_icon_file_bytes)
        throw image_error("not an icon: the file holds " + std::to_string(ico.size()) + " bytes, more than the " +
                          std::to_string(max_icon_file_bytes) + " an icon may have");
    byte_reader r(ico);
    if (ico.size() < sizeof(icon_dir) || r.u16(offsetof(icon_dir, reserved), "ICONDIR") != 0)
        throw image_error("not an icon (.ico) file: no icon directory at its start");
    uint16_t type = r.u16(offsetof(icon_dir, type), "ICONDIR");
    if (type != icon_type)
        throw image_error(type == cursor_type ? "a cursor (.cur) file, not an icon"
                                              : "not an icon (.ico) file: resource type " + std::to_string(type));
    uint16_t count = r.u16(offsetof(icon_dir, count), "ICONDIR");
    if (count == 0)
        throw image_error("the icon file holds no image");
    const size_t directory_end = sizeof(icon_dir) + static_cast<size_t>(count) * sizeof(icon_dir_entry);
    if (directory_end > ico.size())
        throw image_error("the icon file ends inside its directory of " + std::to_string(count) + " images");

    std::vector<icon_image> images;
    for (size_t i = 0; i < count; i++) {
        size_t entry = sizeof(icon_dir) + i * sizeof(icon_dir_entry);
        uint32_t size = r.u32(entry + offsetof(icon_dir_entry, bytes_in_res), "ICONDIRENTRY");
        uint32_t offset = r.u32(entry + offsetof(icon_dir_entry, image_offset), "ICONDIRENTRY");
        std::string which = "icon image " + std::to_string(i + 1) + " of " + std::to_string(count);
        if (offset < directory_end || !range_fits(offset, size, ico.size()))
            throw image_error(which + " lies outside the file's image data");
        bool png = size >= sizeof png_signature && memcmp(ico.data() + offset, png_signature, sizeof png_signature) == 0;
        bool bitmap = size >= bitmap_info_header_bytes && r.u32(offset, "an icon image") == bitmap_info_header_bytes;
        if (!png && !bitmap)
            throw image_error(which + " is neither a PNG image nor a bitmap");
        images.push_back({entry, offset, size});
    }
    std::vector<icon_image> by_offset = images;
    std::sort(by_offset.begin(), by_offset.end(),
              [](const icon_image &a, const icon_image &b) { return a.offset < b.offset; });
    for (size_t i = 1; i < by_offset.size(); i++)
        if (by_offset[i].offset < by_offset[i - 1].offset + by_offset[i - 1].size)
            throw image_error("two images of the icon file overlap");
    return images;
}

} // namespace

std::vector<resource_entry> icon_resources(const std::vector<uint8_t> &ico, uint16_t group_id, uint16_t language)
{
    const std::vector<icon_image> images = icon_images(ico);
    // GRPICONDIR: the ICONDIR header, then per image its ICONDIRENTRY up to
    // the offset, followed by the RT_ICON id instead of the offset.
    std::vector<resource_entry> out;
    byte_writer group;
    group.u16(0);
    group.u16(icon_type);
    group.u16(static_cast<uint16_t>(images.size()));
    for (size_t i = 0; i < images.size(); i++) {
        const uint16_t id = static_cast<uint16_t>(i + 1);
        group.append(ico.data() + images[i].entry, offsetof(icon_dir_entry, image_offset));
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
