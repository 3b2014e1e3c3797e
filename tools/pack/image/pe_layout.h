// The layout of a PE32+ x86-64 image as the loader sees it: headers,
// sections and data directories, read and checked against every rule the
// loader holds an image to; and the image checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/pack/image/pe_format.h"

// ---------------------------------------------------------------------------
// The image's layout and the rules the loader holds it to.

struct pe_section {
    std::string name;
    uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_offset = 0, characteristics = 0;
};

constexpr uint32_t scn_cnt_code = 0x00000020u;
constexpr uint32_t scn_cnt_initialized_data = 0x00000040u;
constexpr uint32_t scn_mem_discardable = 0x02000000u;
constexpr uint32_t scn_mem_execute = 0x20000000u;
constexpr uint32_t scn_mem_read = 0x40000000u;
constexpr uint32_t scn_mem_write = 0x80000000u;

// The Windows loader maps at most 96 sections (PE format description).
constexpr size_t max_sections = 96;

// Data directory indices.
constexpr size_t dir_resource = 2, dir_security = 4, dir_base_relocation = 5;

struct pe_directory {
    uint32_t rva = 0, size = 0; // for dir_security: a file offset, not an RVA
};

struct pe_layout {
    size_t optional_header = 0; // file offset of the optional header
    size_t section_table = 0;   // file offset of the first section header
    uint16_t machine = 0, characteristics = 0, subsystem = 0;
    uint32_t section_alignment = 0, file_alignment = 0, size_of_headers = 0, size_of_image = 0, checksum = 0;
    std::vector<pe_directory> directories; // NumberOfRvaAndSizes of them
    std::vector<pe_section> sections;
    uint64_t raw_end = 0; // end of the headers and of every section's raw data
    // The certificate table of a signed image (file offsets); size 0 when
    // unsigned.
    uint64_t certificate_offset = 0, certificate_size = 0;
    // Bytes after the image (after its certificate table, when it has one),
    // which the loader never maps: only validate_image_with_appended_data
    // takes any.
    uint64_t appended_bytes = 0;

    size_t checksum_field() const { return optional_header + offsetof(pe_format::optional_header_pe32_plus, checksum); }
    size_t directory_field(size_t index) const
    {
        return optional_header + sizeof(pe_format::optional_header_pe32_plus) +
               sizeof(pe_format::data_directory) * index;
    }
    size_t section_header(size_t index) const { return section_table + sizeof(pe_format::section_header) * index; }
    pe_directory directory(size_t index) const { return index < directories.size() ? directories[index] : pe_directory{}; }
    // The section whose virtual range holds [rva, rva + length), or nothing.
    const pe_section *section_at(uint32_t rva, uint64_t length) const;
};

// Parses a PE32+ x86-64 image and checks every rule the loader holds it to:
// signatures and header sizes; section and file alignment powers of two,
// the file alignment at least 512; SizeOfHeaders a multiple of the file
// alignment holding the section table and no section's data; at most 96
// sections, their addresses multiples of the section alignment, ascending
// and adjacent; raw data aligned, inside the file, ascending and not
// overlapping; SizeOfImage the end of the last section rounded up to the
// section alignment; every data directory inside one section. After the last
// section's data the file holds nothing, except an Authenticode certificate
// table when allow_certificate_table is set. A breach throws image_error
// with one line naming it. The writer runs it on what it reads and on what
// it writes.
pe_layout validate_image(const uint8_t *bytes, size_t size, bool allow_certificate_table);
// The same for reading an image that someone may have appended data to (an
// installer's tail, a tool's record): whatever follows the last section, or
// the certificate table, which must still begin right after it, is taken
// and counted in appended_bytes.
pe_layout validate_image_with_appended_data(const uint8_t *bytes, size_t size);
// The same for a file of size bytes of which the first available bytes,
// the headers at least, are at hand.
pe_layout validate_layout(const uint8_t *bytes, size_t available, uint64_t size, bool allow_certificate_table);

// The optional header checksum as CheckSumMappedFile computes it: the
// 16-bit one's-complement sum of the file's words, the checksum field read
// as zero, plus the file's length.
uint32_t pe_checksum(const uint8_t *bytes, size_t size, size_t checksum_field);

// The same sum over a file given in pieces, in order, whose checksum field
// reads as zero already.
uint32_t pe_checksum(const std::vector<std::pair<const uint8_t *, size_t>> &pieces);

namespace image_layout {

// A number as the messages show it: "0x" and lower-case hex digits.
std::string hex(uint64_t value);
// The extent of a section in memory: its virtual size, or its raw size
// when the linker left the virtual size 0.
uint64_t virtual_extent(const pe_section &s);
// Initialized data that the image may read but neither write nor run.
bool read_only_data(const pe_section &s);
// The PE32+ limit of an address or of a file offset in the headers;
// image_error naming what lies past it.
uint32_t to_u32(uint64_t value, const std::string &what);
// The data directory's name in messages ("base relocation").
const char *directory_name(size_t index);

} // namespace image_layout
