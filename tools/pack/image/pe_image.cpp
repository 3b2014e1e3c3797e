// PE/COFF reading for the packer: headers, sections and exports. Field
// offsets are pe_format's, after Microsoft's PE format description.
#include "tools/pack/image/pe_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/pack/host/pack_error.h"

namespace {

// Index of the export table's entry in directories_.
constexpr uint32_t export_directory = 0;
using pe_format::machine_i386;
using pe_format::magic_pe32;
using pe_format::magic_pe32_plus;

} // namespace

std::vector<unsigned char> read_whole_file(const std::string &path)
{
    // By its UTF-8 name on every host (a narrow name on Windows would go
    // through the ANSI code page).
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in)
        throw pack_error("cannot open '" + path + "': " + strerror(errno));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw pack_error("cannot read '" + path + "'");
    return bytes;
}

// The image keeps a reference to bytes, not a copy, so the vector must outlive it and stay
// unchanged: export_names goes back to it. Headers and sections are copied into the fields here,
// and a throw leaves no half-read object behind.
pe_image::pe_image(const std::vector<unsigned char> &bytes) : bytes_(bytes)
{
    using file = pe_format::file_header;
    using opt = pe_format::optional_header_pe32_plus;
    using sh = pe_format::section_header;
    const size_t size = bytes.size();
    const unsigned char *b = bytes.data();
    // The 64 bytes required here also cover the four-byte e_lfanew at 0x3C, so the unchecked le32
    // below stays in range.
    if (size < pe_format::dos_header_bytes || b[0] != 'M' || b[1] != 'Z')
        throw pe_format_error("not a Windows executable or DLL (no MZ header)");
    uint32_t pe = le32(b + pe_format::dos_e_lfanew);
    // One check covers the signature and the whole file header behind it, which is why the le16
    // reads that follow have none of their own.
    if (!range_fits(pe, pe_format::signature_bytes + sizeof(file), size) ||
        memcmp(b + pe, pe_format::signature, pe_format::signature_bytes) != 0)
        throw pe_format_error("not a Windows PE image (no PE signature)");
    const unsigned char *header = b + pe + pe_format::signature_bytes;
    machine_ = le16(header + offsetof(file, machine));
    uint16_t section_count = le16(header + offsetof(file, number_of_sections));
    uint16_t optional_size = le16(header + offsetof(file, size_of_optional_header));
    characteristics_ = le16(header + offsetof(file, characteristics));
    size_t optional = pe + pe_format::signature_bytes + sizeof(file);
    // At least two bytes are needed for the magic, the one field read whatever the header's
    // length.
    if (!range_fits(optional, optional_size, size) || optional_size < 2)
        throw pe_format_error("truncated PE optional header");
    magic_ = le16(b + optional + offsetof(opt, magic));
    // At the same offsets in both forms of the optional header (pe_format
    // checks that).
    if (optional_size >= offsetof(opt, file_alignment) + sizeof(uint32_t)) {
        // An optional header too short for these fields is not an error: the alignments keep their
        // zeros, and so does subsystem_ below.
        section_alignment_ = le32(b + optional + offsetof(opt, section_alignment));
        file_alignment_ = le32(b + optional + offsetof(opt, file_alignment));
    }
    if (optional_size >= offsetof(opt, subsystem) + sizeof(uint16_t))
        subsystem_ = le16(b + optional + offsetof(opt, subsystem));
    const bool plus = magic_ == magic_pe32_plus;
    using opt32 = pe_format::optional_header_pe32;
    // The directory count is the last field before the directories: at 108 with directories from
    // 112 for PE32+, at 92 and 96 for PE32.
    const size_t count_at = plus ? offsetof(opt, number_of_rva_and_sizes) : offsetof(opt32, number_of_rva_and_sizes);
    const size_t first_at = plus ? sizeof(opt) : sizeof(opt32);
    // With an unknown magic or a header that ends before the directories, directories_ stays
    // empty, and export_names then returns no names.
    if ((plus || magic_ == magic_pe32) && optional_size >= first_at) {
        using dd = pe_format::data_directory;
        uint32_t count = le32(b + optional + count_at);
        // The header's size limits the loop as well as the count the file states: a 240-byte PE32+
        // header yields at most (240 - 112) / 8 = 16 directories, however large count is.
        for (uint32_t i = 0; i < count && first_at + sizeof(dd) * (i + 1) <= optional_size; i++) {
            const unsigned char *d = b + optional + first_at + sizeof(dd) * i;
            directories_.emplace_back(le32(d + offsetof(dd, virtual_address)), le32(d + offsetof(dd, size)));
        }
    }
    // The section table follows the optional header by its stated size, not by the size of the
    // structure, so extra bytes at its end are stepped over.
    size_t table = optional + optional_size;
    if (!range_fits(table, (size_t)section_count * sizeof(sh), size))
        throw pe_format_error("truncated PE section table");
    for (uint16_t i = 0; i < section_count; i++) {
        const unsigned char *s = b + table + sizeof(sh) * i;
        section sec;
        const char *name = (const char *)s + offsetof(sh, name);
        // A name of exactly eight characters has no NUL, so its length is bounded by the field.
        sec.name.assign(name, strnlen(name, sizeof(sh::name)));
        sec.virtual_size = le32(s + offsetof(sh, virtual_size));
        sec.virtual_address = le32(s + offsetof(sh, virtual_address));
        sec.raw_size = le32(s + offsetof(sh, size_of_raw_data));
        sec.raw_offset = le32(s + offsetof(sh, pointer_to_raw_data));
        // offset_of relies on this: having matched a section, it returns a file offset without
        // comparing it with the file's size again.
        if (!range_fits(sec.raw_offset, sec.raw_size, size))
            throw pe_format_error("PE section " + sec.name + " lies past the end of the file");
        sections_.push_back(sec);
    }
}

// Maps an RVA to a file offset, for length bytes that must lie in one section's file data. With a
// section at RVA 0x1000, raw offset 0x400 and raw size 0x200, RVA 0x1010 gives 0x410, while 0x1200
// throws: memory beyond the raw data has no bytes in the file.
size_t pe_image::offset_of(uint32_t rva, size_t length) const
{
    for (const section &s : sections_) {
        if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size) {
            size_t within = rva - s.virtual_address;
            // A range that starts in this section but runs past its data goes to the throw below.
            if (length > s.raw_size - within)
                break;
            return s.raw_offset + within;
        }
    }
    throw pe_format_error("PE data at RVA " + std::to_string(rva) + " lies outside the file's sections");
}

std::string pe_image::c_string_at(uint32_t rva) const
{
    // Only the first byte is checked against the sections, as the length is not known yet. The
    // scan for the NUL is bounded by the end of the file.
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
    // An image without an export directory is valid and simply has no names.
    if (directories_.size() <= export_directory || directories_[export_directory].first == 0)
        return names;
    using ed = pe_format::export_directory;
    const unsigned char *dir = bytes_.data() + offset_of(directories_[export_directory].first, sizeof(ed));
    uint32_t count = le32(dir + offsetof(ed, number_of_name_pointers));
    uint32_t table = le32(dir + offsetof(ed, name_pointer_rva));
    // Returns before the table's RVA is looked up, since offset_of would throw for one that lies
    // in no section.
    if (count == 0)
        return names;
    // The range check on the whole table of four-byte RVAs stands in for one per entry in the
    // loop.
    const unsigned char *rvas = bytes_.data() + offset_of(table, (size_t)count * 4);
    for (uint32_t i = 0; i < count; i++)
        names.push_back(c_string_at(le32(rvas + 4 * i)));
    return names;
}

std::optional<std::string> application_library_problem(const std::vector<unsigned char> &bytes)
{
    // export_names can throw as well as the constructor, so both run inside the try, and a
    // malformed export table becomes a reason like the others. Other exceptions pass through to
    // the caller.
    try {
        pe_image image(bytes);
        // The machine and format are tested before the DLL flag, so a 32-bit program is reported
        // for its machine first.
        if (image.machine() != pe_machine_amd64 || !image.is_pe32_plus()) {
            char machine[16];
            snprintf(machine, sizeof machine, "0x%04X", image.machine());
            return std::string("not a 64-bit x86 Windows DLL (machine ") + machine +
                   (image.machine() == machine_i386 ? ", 32-bit x86" : "") + ")";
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
