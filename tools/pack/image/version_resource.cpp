// The version resource (VS_VERSIONINFO), built from data: a tree of
// blocks (the root with VS_FIXEDFILEINFO, StringFileInfo with its one
// string table, VarFileInfo with Translation), written by one function that
// places every block on a 32-bit boundary and fills in its lengths; and the
// reader that takes it apart again.
#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "tools/pack/image/image_bytes.h"
#include "tools/pack/image/resource_tree.h"

namespace {

// Writes a version resource as a tree of length-prefixed blocks and reads one back. For writing,
// build_version_info assembles version_block values in memory, and write_block puts them out depth
// first, patching each length once the children are written. For reading, read_node decodes one
// block into offsets within the input, children_of walks the blocks inside it, and
// read_version_info picks out the numbers, strings and translations. Both directions share the
// header layout, the 32-bit alignment and the rule that text values are measured in UTF-16 units
// but binary ones in bytes.
constexpr uint32_t fixed_file_info_signature = 0xFEEF04BDu;
constexpr uint32_t fixed_file_info_version = 0x00010000u; // structure version 1.0
constexpr uint32_t fixed_file_flags_mask = 0x3Fu;         // VS_FFI_FILEFLAGSMASK
constexpr uint32_t vos_nt_windows32 = 0x00040004u;
constexpr uint32_t vft_app = 1u;
constexpr uint16_t code_page_utf16 = 1200;
constexpr uint16_t node_binary = 0, node_text = 1;
// Every block starts on a 32-bit boundary, and so do its value and its
// children.
constexpr size_t block_alignment = 4;
// A block's header; the key follows it.
struct block_header {
    uint16_t w_length, w_value_length, w_type;
};
static_assert(sizeof(block_header) == 6, "version resource block header");

// Serves as a layout only: the writer and the reader take sizes and offsets from it and move each
// field separately. All members are 32 bits wide, so there is no padding between them.
struct fixed_file_info {
    uint32_t signature, struc_version;
    uint32_t file_version_ms, file_version_ls, product_version_ms, product_version_ls;
    uint32_t file_flags_mask, file_flags, file_os, file_type, file_subtype, file_date_ms, file_date_ls;
};
static_assert(sizeof(fixed_file_info) == 52, "VS_FIXEDFILEINFO");
using ffi = fixed_file_info; // VS_FIXEDFILEINFO

// One block: wLength (filled in as it is written), wValueLength (bytes,
// or for a text its UTF-16 units with the NUL), wType, the key with its
// NUL, the value, then the children.
struct version_block {
    std::u16string key;
    uint16_t type = node_text;
    // Kept apart from value.size() because the unit depends on the type: the text "1.2" has length
    // 4 with its NUL but takes 8 bytes.
    size_t value_length = 0;
    std::vector<uint8_t> value;
    std::vector<version_block> children;
};

void write_block(byte_writer &w, const version_block &b)
{
    // Padding comes before the block's start is taken, so it counts in the parent's length but not
    // in this block's or its preceding sibling's. A FileVersion of "1.10" has 6 header and 24 key
    // bytes, is padded to 32 and ends at 42; its length is 42 and the next block starts at 44.
    w.align(block_alignment);
    const size_t start = w.size();
    w.zeros(sizeof(block_header));
    w.patch_u16(start + offsetof(block_header, w_value_length), static_cast<uint16_t>(b.value_length));
    w.patch_u16(start + offsetof(block_header, w_type), b.type);
    w.text(b.key);
    w.align(block_alignment);
    w.append(b.value);
    for (const version_block &child : b.children)
        write_block(w, child);
    // wLength covers the block up to the end of its last child.
    const size_t length = w.size() - start;
    // Must come before the cast below, which would cut a larger length to its low 16 bits.
    // Children have passed the same test by now, as they are written first.
    if (length > 0xFFFFu)
        throw image_error("the version resource's texts are too long (a block holds at most 65535 bytes)");
    w.patch_u16(start + offsetof(block_header, w_length), static_cast<uint16_t>(length));
}

// Narrows each unit by a plain cast, which is right for the ASCII keys of version_strings that the
// error messages quote.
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
    // Runs over all eight digits from the highest, so leading zeros stay: 0x040904B0 gives
    // "040904b0".
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(digits[(value >> shift) & 0xF]);
    return out;
}

std::vector<uint8_t> fixed_file_info_bytes(const std::array<uint16_t, 4> &numbers)
{
    const uint32_t high = static_cast<uint32_t>(numbers[0]) << 16 | numbers[1];
    const uint32_t low = static_cast<uint32_t>(numbers[2]) << 16 | numbers[3];
    // Flags, subtype and date stay 0: no debug, pre-release or patched
    // build, and no date, so that the bytes depend on the input only.
    std::vector<uint8_t> v(sizeof(ffi), 0);
    store_le(v.data() + offsetof(ffi, signature), fixed_file_info_signature, 4);
    store_le(v.data() + offsetof(ffi, struc_version), fixed_file_info_version, 4);
    store_le(v.data() + offsetof(ffi, file_version_ms), high, 4);
    store_le(v.data() + offsetof(ffi, file_version_ls), low, 4);
    store_le(v.data() + offsetof(ffi, product_version_ms), high, 4);
    store_le(v.data() + offsetof(ffi, product_version_ls), low, 4);
    store_le(v.data() + offsetof(ffi, file_flags_mask), fixed_file_flags_mask, 4);
    store_le(v.data() + offsetof(ffi, file_os), vos_nt_windows32, 4);
    store_le(v.data() + offsetof(ffi, file_type), vft_app, 4);
    return v;
}

version_block string_block(const char16_t *key, const std::u16string &value)
{
    // A NUL inside the text would end the value early for a reader that stops at the first one, as
    // read_version_info does.
    if (value.find(u'\0') != std::u16string::npos)
        throw image_error("the version resource's " + ascii(key) + " holds a NUL character");
    // The value length counts the NUL too and has to fit the 16-bit field that write_block casts
    // it to.
    if (value.size() + 1 > 0xFFFFu)
        throw image_error("the version resource's " + ascii(key) + " is too long");
    byte_writer units;
    units.text(value);
    return {key, node_text, value.size() + 1, units.take(), {}};
}

// StringFileInfo with the one table of the language, or nothing when every
// text is empty.
std::vector<version_block> string_file_info(const version_fields &fields)
{
    // The table's key has the language in the high half and the code page in the low one: 0x0409
    // and 1200 give "040904b0".
    version_block table{hex8(static_cast<uint32_t>(fields.language) << 16 | code_page_utf16), node_text, 0, {}, {}};
    for (const version_string_field &s : version_strings)
        if (!(fields.*s.field).empty())
            table.children.push_back(string_block(s.key, fields.*s.field));
    if (table.children.empty())
        return {};
    return {version_block{u"StringFileInfo", node_text, 0, {}, {table}}};
}

version_block var_file_info(uint16_t language)
{
    byte_writer translation;
    // Language first, then code page. Read back as one little-endian 32-bit number, the pair has
    // the language in the low half, the reverse of the string table's key.
    translation.u16(language);
    translation.u16(code_page_utf16);
    return {u"VarFileInfo", node_text, 0, {}, {{u"Translation", node_binary, 4, translation.take(), {}}}};
}

// A block as read: the offsets count from the start of the whole resource, and the value's bytes
// are not copied.
struct version_node {
    std::u16string key;
    uint16_t type = 0;
    size_t value_at = 0, value_bytes = 0, children_at = 0, end = 0;
};

version_node read_node(const byte_reader &r, size_t at, size_t limit)
{
    version_node node;
    size_t length = r.u16(at + offsetof(block_header, w_length), "a version resource block");
    size_t value_length = r.u16(at + offsetof(block_header, w_value_length), "a version resource block");
    node.type = r.u16(at + offsetof(block_header, w_type), "a version resource block");
    // The lower bound also keeps children_of moving: a block of length 0 would otherwise be read
    // at the same place again and again.
    if (length < sizeof(block_header) || !range_fits(at, length, limit))
        throw image_error("a version resource block runs past the block that holds it");
    node.end = at + length;
    size_t p = at + sizeof(block_header);
    for (;;) {
        if (p + sizeof(char16_t) > node.end)
            throw image_error("a version resource key without its NUL");
        uint16_t unit = r.u16(p, "a version resource key");
        p += sizeof(char16_t);
        if (unit == 0)
            break;
        node.key.push_back(static_cast<char16_t>(unit));
    }
    node.value_at = align_up(p, block_alignment);
    node.value_bytes = node.type == node_text ? value_length * sizeof(char16_t) : value_length;
    // An empty value is exempt because a block may end right after its key, and aligning can then
    // put value_at past the end: a key that ends at 30 gives 32.
    if (node.value_bytes > 0 && !range_fits(node.value_at, node.value_bytes, node.end))
        throw image_error("a version resource value runs past its block");
    node.children_at = align_up(node.value_at + node.value_bytes, block_alignment);
    return node;
}

std::vector<version_node> children_of(const byte_reader &r, const version_node &parent)
{
    std::vector<version_node> out;
    // Each block starts at the aligned end of the one before. A rest too short for a header ends
    // the walk, and so does a children_at beyond the parent's end, which means no children.
    for (size_t at = parent.children_at; at + sizeof(block_header) <= parent.end;
         at = align_up(out.back().end, block_alignment))
        out.push_back(read_node(r, at, parent.end));
    return out;
}

} // namespace

std::array<uint16_t, 4> version_numbers(const std::vector<uint16_t> &given)
{
    if (given.size() > 4)
        throw image_error("a version has at most four numbers, not " + std::to_string(given.size()));
    std::array<uint16_t, 4> out{};
    // Copies over the zeroed array, so {1, 2} becomes 1, 2, 0, 0; the size check above keeps the
    // copy inside it.
    std::copy(given.begin(), given.end(), out.begin());
    return out;
}

std::vector<uint8_t> build_version_info(const version_fields &fields)
{
    // The root is binary, so its length is the structure's 52 bytes. With all texts empty
    // string_file_info returns no block, and VarFileInfo becomes the only child.
    version_block root{u"VS_VERSION_INFO", node_binary, sizeof(ffi), fixed_file_info_bytes(fields.numbers),
                       string_file_info(fields)};
    root.children.push_back(var_file_info(fields.language));
    byte_writer w;
    write_block(w, root);
    return w.take();
}

version_info read_version_info(const std::vector<uint8_t> &bytes)
{
    byte_reader r(bytes);
    version_node root = read_node(r, 0, bytes.size());
    if (root.key != u"VS_VERSION_INFO")
        throw image_error("the version resource does not start with VS_VERSION_INFO");
    // The size is tested first so that the signature and the later fields are read from within the
    // value. A longer value is accepted.
    if (root.value_bytes < sizeof(ffi) ||
        r.u32(root.value_at + offsetof(ffi, signature), "VS_FIXEDFILEINFO") != fixed_file_info_signature)
        throw image_error("the version resource has no VS_FIXEDFILEINFO");
    version_info info;
    auto numbers = [&](size_t at) {
        uint32_t high = r.u32(at, "VS_FIXEDFILEINFO"), low = r.u32(at + sizeof(uint32_t), "VS_FIXEDFILEINFO");
        return std::array<uint16_t, 4>{static_cast<uint16_t>(high >> 16), static_cast<uint16_t>(high),
                                       static_cast<uint16_t>(low >> 16), static_cast<uint16_t>(low)};
    };
    info.file_numbers = numbers(root.value_at + offsetof(ffi, file_version_ms));
    info.product_numbers = numbers(root.value_at + offsetof(ffi, product_version_ms));
    info.file_os = r.u32(root.value_at + offsetof(ffi, file_os), "VS_FIXEDFILEINFO");
    info.file_type = r.u32(root.value_at + offsetof(ffi, file_type), "VS_FIXEDFILEINFO");

    for (const version_node &block : children_of(r, root)) {
        if (block.key == u"StringFileInfo") {
            for (const version_node &table : children_of(r, block)) {
                version_info::string_table t;
                t.key = table.key;
                for (const version_node &s : children_of(r, table)) {
                    std::u16string value;
                    // Stops at the first NUL, so the stored text is without its terminator; the i
                    // + 1 bound leaves out a last odd byte, which a block marked binary may have.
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
