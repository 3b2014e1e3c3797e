// The resource section of a launcher, built from data: the three-level
// tree (type, id, language) of directory tables followed by the data
// entries and the data, the version resource (VS_VERSIONINFO) and the icon
// resources made from an .ico file. Also the readers that take them apart
// again, for keeping a prebuilt image's manifest and for checking output.
// Portable: bytes in, bytes out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/pack/image/version_record.h"

constexpr uint16_t rt_icon = 3;
constexpr uint16_t rt_group_icon = 14;
constexpr uint16_t rt_version = 16;
constexpr uint16_t rt_manifest = 24;

// The id under which the loader looks for a program's manifest
// (CREATEPROCESS_MANIFEST_RESOURCE_ID), and the one version resource's id.
constexpr uint16_t manifest_resource_id = 1;
constexpr uint16_t version_resource_id = 1;

// One resource: every level is a number; resources named by text do not
// occur in a launcher and are refused by the reader.
struct resource_entry {
    uint16_t type = 0;
    uint16_t id = 0;
    uint16_t language = 0;
    std::vector<uint8_t> data;
};

// The resource section's bytes for a section that starts at section_rva:
// the directory tables, then the data entries, then the data, each item
// 8-byte aligned. Entries come out ordered by type, id and language, as the
// loader's binary search needs, whatever order they are given in; two
// entries with the same type, id and language throw image_error.
std::vector<uint8_t> build_resource_section(std::vector<resource_entry> entries, uint32_t section_rva);

// The entries of the tree whose root lies at directory_rva, in a section of
// section_size bytes that starts at section_rva. Every table, entry and
// data range must lie inside the section; a breach, a named entry or a tree
// deeper or shallower than three levels throws image_error.
std::vector<resource_entry> read_resource_section(const uint8_t *section, size_t section_size, uint32_t section_rva,
                                                  uint32_t directory_rva);

// The data of the resource of type and id in the same kind of tree, in its
// first language, or nothing when there is none; resources named by text,
// which a program may hold, are passed over. Damage on the way throws
// image_error as above.
std::optional<std::vector<uint8_t>> find_resource(const uint8_t *section, size_t section_size, uint32_t section_rva,
                                                  uint32_t directory_rva, uint16_t type, uint16_t id);

// The four numbers from up to four given ones, the missing ones 0; more
// than four throw image_error.
std::array<uint16_t, 4> version_numbers(const std::vector<uint16_t> &given);

// VS_VERSIONINFO (version_resource.cpp): the root with VS_FIXEDFILEINFO, then StringFileInfo and
// VarFileInfo, every block starting on a 32-bit boundary. A text holding a
// NUL unit, or one too long for a block's 16-bit length, throws image_error.
std::vector<uint8_t> build_version_info(const version_fields &fields);

// A version resource taken apart.
struct version_info {
    std::array<uint16_t, 4> file_numbers{}, product_numbers{};
    uint32_t file_os = 0, file_type = 0;
    std::vector<uint32_t> translations; // language in the low 16 bits, code page in the high
    struct string_table {
        std::u16string key; // language and code page as 8 hex digits, "040904b0"
        std::vector<std::pair<std::u16string, std::u16string>> strings; // key, value, in order
    };
    std::vector<string_table> string_tables;
};
// Throws image_error when the bytes are no well-formed VS_VERSIONINFO.
version_info read_version_info(const std::vector<uint8_t> &bytes);

// Upper bound of an .ico file's size: far above any real icon (a 256x256
// image of 32-bit pixels takes 256 KiB) and low enough that a file named by
// mistake (a video, say) is refused rather than carried in every launcher.
constexpr size_t max_icon_file_bytes = 16u * 1024 * 1024;

// The resources of an .ico file: one RT_ICON per image, with ids 1, 2, ...,
// and one RT_GROUP_ICON with group_id that lists them. The file must be a
// well-formed icon: reserved 0, type 1, at least one image, every image a
// PNG or a device-independent bitmap lying after the directory and inside
// the file; otherwise image_error names what is wrong.
std::vector<resource_entry> icon_resources(const std::vector<uint8_t> &ico, uint16_t group_id, uint16_t language);
