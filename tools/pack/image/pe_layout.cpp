// Reading and checking a PE32+ image's layout, and its checksum. Field
// offsets are pe_format's; every offset read from an image is checked
// against its size before use.
#include "tools/pack/image/pe_layout.h"

#include <algorithm>
#include <cstring>

#include "tools/pack/image/image_bytes.h"

using file = pe_format::file_header;
using opt = pe_format::optional_header_pe32_plus;
using sh = pe_format::section_header;
using dd = pe_format::data_directory;
using namespace image_layout;

namespace {

// What may follow the last section's data.
enum class image_end { nothing, certificate_table, certificate_table_or_appended_data };
// Declared ahead because validate_image_with_appended_data calls it before its definition. The
// unnamed namespace reopened further down is the same one.
pe_layout validate_layout_ending(const uint8_t *bytes, size_t available, uint64_t size, image_end end);

constexpr size_t max_directories = 16;
constexpr uint32_t min_file_alignment = 512;
constexpr uint32_t max_file_alignment = 65536;
// Authenticode places the certificate table at an 8-byte boundary.
constexpr size_t certificate_alignment = 8;
// The highest 32-bit address. An exclusive end may be one more than this, which is why such ends
// are held in 64 bits.
constexpr uint64_t max_rva = 0xFFFFFFFFu;

// Indexed by directory number, so the order must stay as it is: error messages take the name from
// the entry's index.
const char *const directory_names[max_directories] = {
    "export",         "import", "resource",        "exception",          "security",    "base relocation",
    "debug",          "architecture", "global pointer", "thread storage", "load configuration", "bound import",
    "import address", "delay import", "CLR runtime",  "reserved",
};

// v & (v - 1) clears the lowest set bit, which leaves zero when there was only one: 0x200 & 0x1FF
// is 0, but 0x600 & 0x5FF is 0x400. Zero would pass that test, so it is excluded first.
bool power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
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
        // The byte held over is the low half of its word and the first new byte the high half:
        // pieces 12 and 34 (hex) add 0x3412, as they would in one piece. The loops below then
        // start on an even file offset.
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
        // Up to seven bytes remain here: at most three whole words, then perhaps one byte to hold
        // over.
        for (; i + 2 <= n; i += 2)
            sum_ += static_cast<uint64_t>(p[i]) | static_cast<uint64_t>(p[i + 1]) << 8;
        if (i < n) {
            pending_ = p[i];
            odd_ = true;
        }
    }
    // Goes through add so that a held-over byte is paired with a zero and the odd or even position
    // carries on correctly. Twelve zeros are added as 8 and then 4.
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
        // One fold can carry again, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and then
        // 1.
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        // The length is added after the folding, so the result can be wider than 16 bits.
        return static_cast<uint32_t>(sum + file_size);
    }

private:
    uint64_t sum_ = 0; // below 2^63 for any file below 2^32 bytes
    uint8_t pending_ = 0;
    bool odd_ = false;
};

} // namespace

namespace image_layout {

std::string hex(uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The digits come out lowest first and are put in front of one another. The body runs once
    // even for 0, which gives "0x0".
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value);
    return "0x" + out;
}

// A section whose virtual size is zero takes up its raw size in memory. The layout checks use this
// extent, not virtual_size itself.
uint64_t virtual_extent(const pe_section &s)
{
    return s.virtual_size != 0 ? s.virtual_size : s.raw_size;
}

bool read_only_data(const pe_section &s)
{
    return (s.characteristics & scn_cnt_initialized_data) != 0 && (s.characteristics & scn_mem_read) != 0 &&
           (s.characteristics & (scn_mem_write | scn_mem_execute | scn_cnt_code)) == 0;
}

// Narrows a value computed in 64 bits, throwing instead of cutting off high bits. The text in what
// begins the message.
uint32_t to_u32(uint64_t value, const std::string &what)
{
    if (value > max_rva)
        throw image_error(what + " lies past 4 GiB, beyond what an image can address");
    return static_cast<uint32_t>(value);
}

// Accepts any index, unlike the array, so callers need no range check.
const char *directory_name(size_t index)
{
    return index < max_directories ? directory_names[index] : "unknown";
}

} // namespace image_layout

// The pointer refers into this layout's sections, so it holds only while that vector lives
// unchanged. Null means that no single section contains the whole range.
const pe_section *pe_layout::section_at(uint32_t rva, uint64_t length) const
{
    // The start must lie inside the section even for a length of zero. In a section at 0x1000 with
    // an extent of 0x200, RVA 0x11F0 fits with length 0x10 but not with 0x11.
    for (const pe_section &s : sections)
        if (rva >= s.virtual_address && rva - s.virtual_address < virtual_extent(s) &&
            range_fits(rva - s.virtual_address, length, virtual_extent(s)))
            return &s;
    return nullptr;
}

// The size is passed twice because the whole file is at hand: once as the bytes that can be read,
// once as the file's length.
pe_layout validate_image(const uint8_t *bytes, size_t size, bool allow_certificate_table)
{
    return validate_layout(bytes, size, size, allow_certificate_table);
}

pe_layout validate_image_with_appended_data(const uint8_t *bytes, size_t size)
{
    return validate_layout_ending(bytes, size, size, image_end::certificate_table_or_appended_data);
}

namespace {

// The file and optional headers and the data directories, with the
// alignments checked; the section table's place and its bounds. Returns the
// number of sections.
size_t read_headers(const byte_reader &r, uint64_t size, pe_layout &l)
{
    const uint8_t *bytes = r.data();
    const size_t available = r.size();
    if (available < pe_format::dos_header_bytes || bytes[0] != 'M' || bytes[1] != 'Z')
        throw image_error("not a Windows image (no MZ header)");
    const uint32_t pe = r.u32(pe_format::dos_e_lfanew, "the PE header's offset");
    // Compared with the bytes at hand, not with the file's length, because memcmp reads them
    // directly.
    if (!range_fits(pe, pe_format::signature_bytes + sizeof(file), available) ||
        memcmp(bytes + pe, pe_format::signature, pe_format::signature_bytes) != 0)
        throw image_error("not a Windows PE image (no PE signature)");
    const size_t f = pe + pe_format::signature_bytes;
    l.machine = r.u16(f + offsetof(file, machine), "the file header");
    if (l.machine != pe_format::machine_amd64)
        throw image_error("not an x86-64 image (machine " + hex(l.machine) + ")");
    const uint16_t section_count = r.u16(f + offsetof(file, number_of_sections), "the file header");
    const uint16_t optional_size = r.u16(f + offsetof(file, size_of_optional_header), "the file header");
    l.characteristics = r.u16(f + offsetof(file, characteristics), "the file header");
    l.optional_header = f + sizeof(file);
    const size_t o = l.optional_header;
    if (!range_fits(o, optional_size, available) || optional_size < 2)
        throw image_error("the optional header lies past the end of the file");
    const uint16_t magic = r.u16(o + offsetof(opt, magic), "the optional header");
    if (magic != pe_format::magic_pe32_plus)
        throw image_error("not a PE32+ image (optional header magic " + hex(magic) + ")");
    // The reader would only notice fields past the end of the bytes. This test makes sure the
    // fields read below belong to the optional header and not to the section table after it.
    if (optional_size < sizeof(opt))
        throw image_error("the optional header is too short for PE32+");
    l.section_alignment = r.u32(o + offsetof(opt, section_alignment), "the optional header");
    l.file_alignment = r.u32(o + offsetof(opt, file_alignment), "the optional header");
    l.size_of_image = r.u32(o + offsetof(opt, size_of_image), "the optional header");
    l.size_of_headers = r.u32(o + offsetof(opt, size_of_headers), "the optional header");
    l.checksum = r.u32(o + offsetof(opt, checksum), "the optional header");
    l.subsystem = r.u16(o + offsetof(opt, subsystem), "the optional header");
    const uint32_t directory_count = r.u32(o + offsetof(opt, number_of_rva_and_sizes), "the optional header");
    // The directories must fit the stated header size: 16 of them need 112 + 16 * 8 = 240 bytes.
    // The limit of 16 also keeps every index inside directory_names.
    if (directory_count > max_directories ||
        sizeof(opt) + sizeof(dd) * static_cast<size_t>(directory_count) > optional_size)
        throw image_error("the data directories do not fit the optional header");
    for (size_t i = 0; i < directory_count; i++)
        l.directories.push_back({r.u32(l.directory_field(i) + offsetof(dd, virtual_address), "a data directory"),
                                 r.u32(l.directory_field(i) + offsetof(dd, size), "a data directory")});

    // Must come before the remainders taken by the file alignment here and in read_sections, which
    // need it to be nonzero. align_up in turn needs the section alignment to be a power of two.
    if (!power_of_two(l.file_alignment) || l.file_alignment < min_file_alignment || l.file_alignment > max_file_alignment)
        throw image_error("file alignment " + hex(l.file_alignment) + " is not a power of two from 512 to 64 KiB");
    if (!power_of_two(l.section_alignment) || l.section_alignment < l.file_alignment)
        throw image_error("section alignment " + hex(l.section_alignment) +
                          " is not a power of two at least as large as the file alignment");

    l.section_table = o + optional_size;
    if (section_count == 0 || section_count > max_sections)
        throw image_error(std::to_string(section_count) + " sections (an image has 1 to 96)");
    // The index one past the last header gives the end of the table.
    const uint64_t table_end = l.section_header(section_count);
    // size is the length of the whole file, while available counts the bytes at hand.
    // SizeOfHeaders is held against the file, and only the table itself must be at hand, which is
    // tested further down.
    if (l.size_of_headers % l.file_alignment != 0 || l.size_of_headers > size)
        throw image_error("SizeOfHeaders " + hex(l.size_of_headers) + " is not a multiple of the file alignment inside the file");
    if (table_end > l.size_of_headers)
        throw image_error("no room for the section headers: they run past SizeOfHeaders");
    if (table_end > available)
        throw image_error("the section table lies past the end of the file");
    return section_count;
}

// The name is read straight from the bytes, without the reader's check, so the caller must know
// that the whole header is in range. read_headers has established that for every section it
// counts.
pe_section read_section_header(const byte_reader &r, size_t at)
{
    pe_section s;
    const char *name = reinterpret_cast<const char *>(r.data() + at + offsetof(sh, name));
    s.name.assign(name, strnlen(name, sizeof(sh::name)));
    s.virtual_size = r.u32(at + offsetof(sh, virtual_size), "a section header");
    s.virtual_address = r.u32(at + offsetof(sh, virtual_address), "a section header");
    s.raw_size = r.u32(at + offsetof(sh, size_of_raw_data), "a section header");
    s.raw_offset = r.u32(at + offsetof(sh, pointer_to_raw_data), "a section header");
    s.characteristics = r.u32(at + offsetof(sh, characteristics), "a section header");
    return s;
}

// The sections, each checked against the one before it; SizeOfImage
// against the last one.
void read_sections(const byte_reader &r, uint64_t size, size_t section_count, pe_layout &l)
{
    // The lowest address the first section may have: headers of 0x400 bytes with a section
    // alignment of 0x1000 give 0x1000.
    uint64_t next_va = align_up(l.size_of_headers, l.section_alignment);
    uint64_t raw_end = l.size_of_headers;
    for (size_t i = 0; i < section_count; i++) {
        const pe_section s = read_section_header(r, l.section_header(i));
        const std::string which = "section " + std::to_string(i + 1) + " (" + s.name + ")";
        if (s.virtual_address % l.section_alignment != 0)
            throw image_error(which + " starts at " + hex(s.virtual_address) + ", not a multiple of the section alignment");
        // The first section may start further up than the headers require, but each later one must
        // start exactly where the one before it ended after rounding.
        if (i == 0 ? s.virtual_address < next_va : s.virtual_address != next_va)
            throw image_error(which + " starts at " + hex(s.virtual_address) + " instead of " + hex(next_va) +
                              " (sections must ascend without gaps, after the headers)");
        // An empty section would not move next_va, and the next one would then have to start at
        // the same address.
        if (virtual_extent(s) == 0)
            throw image_error(which + " is empty");
        // The sum is made in 64 bits, so a section near the top of the address range does not
        // wrap. One at 0x1000 with extent 0x1234 ends at 0x2234, which rounds up to 0x3000 for an
        // alignment of 0x1000.
        next_va = align_up(static_cast<size_t>(s.virtual_address + virtual_extent(s)), l.section_alignment);
        if (next_va > max_rva + 1)
            throw image_error(which + " ends past 4 GiB");
        // A section without file data, such as one of uninitialized data, takes no part in these
        // checks: its raw offset is ignored and raw_end stays put.
        if (s.raw_size != 0) {
            if (s.raw_offset % l.file_alignment != 0 || s.raw_size % l.file_alignment != 0)
                throw image_error(which + "'s data is not aligned to the file alignment");
            // Data must come in section order. A gap between two sections' data is accepted.
            if (s.raw_offset < raw_end)
                throw image_error(which + "'s data overlaps the headers or the data of the section before it");
            if (!range_fits(s.raw_offset, s.raw_size, size))
                throw image_error(which + "'s data lies past the end of the file");
            raw_end = static_cast<uint64_t>(s.raw_offset) + s.raw_size;
        }
        l.sections.push_back(s);
    }
    // next_va is already rounded up, so after the loop it is the exact SizeOfImage to expect.
    if (l.size_of_image != next_va)
        throw image_error("SizeOfImage is " + hex(l.size_of_image) + ", not " + hex(next_va) +
                          " (the end of the last section, rounded up to the section alignment)");
    // check_directories_and_end measures what follows the sections from here. With no file data in
    // any section it is the end of the headers.
    l.raw_end = raw_end;
}

// Every data directory inside one section; after the last section's data
// nothing, the certificate table when one is allowed, and any appended
// data when that is allowed.
void check_directories_and_end(uint64_t size, image_end end, pe_layout &l)
{
    const bool allow_certificate_table = end != image_end::nothing;
    const bool allow_appended = end == image_end::certificate_table_or_appended_data;
    for (size_t i = 0; i < l.directories.size(); i++) {
        const pe_directory d = l.directories[i];
        // The security entry holds a file offset instead of an RVA, so no section can contain it,
        // and it is checked separately below. An entry with both fields zero is absent.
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
        // Added in 64 bits, so that a large offset and size cannot wrap around to an end inside
        // the file.
        const uint64_t table_end = static_cast<uint64_t>(certificates.rva) + certificates.size;
        // raw_end is a multiple of the file alignment, at least 512, so rounding it to 8 changes
        // nothing: the table must start directly behind the last data. Where appended data is
        // allowed the table may stop short of the file's end, otherwise it must reach it.
        if (certificates.rva != align_up(l.raw_end, certificate_alignment) || table_end > size ||
            (!allow_appended && table_end != size))
            throw image_error(std::string("the certificate table does not run from the end of the last section to ") +
                              (allow_appended ? "within the file" : "the end of the file"));
        l.certificate_offset = certificates.rva;
        l.certificate_size = certificates.size;
        l.appended_bytes = size - table_end;
    } else if (l.raw_end != size) {
        // The subtractions cannot wrap: the headers and each section's data were found to end
        // within size, so raw_end is at most size.
        if (!allow_appended)
            throw image_error(std::to_string(size - l.raw_end) + " bytes of trailing data after the last section");
        l.appended_bytes = size - l.raw_end;
    }
}

} // namespace

// available may be smaller than size, for a caller that holds only the start of a file. The
// section table must be within it, but section contents are checked by offset and length alone and
// never read.
pe_layout validate_layout(const uint8_t *bytes, size_t available, uint64_t size, bool allow_certificate_table)
{
    return validate_layout_ending(bytes, available, size,
                                  allow_certificate_table ? image_end::certificate_table : image_end::nothing);
}

namespace {

pe_layout validate_layout_ending(const uint8_t *bytes, size_t available, uint64_t size, image_end end)
{
    const byte_reader r(bytes, available);
    pe_layout l;
    // The order matters: read_headers fills in the alignments and the table's place that
    // read_sections uses, and that in turn supplies the sections and raw_end for the last check.
    // The first failure throws, so a layout is returned only when all three pass.
    const size_t section_count = read_headers(r, size, l);
    read_sections(r, size, section_count, l);
    check_directories_and_end(size, end, l);
    return l;
}

} // namespace
uint32_t pe_checksum(const uint8_t *bytes, size_t size, size_t checksum_field)
{
    if (!range_fits(checksum_field, 4, size))
        throw image_error("the checksum field lies outside the file");
    word_sum sum;
    // The four bytes of the field count as zeros, so the result does not depend on the checksum
    // stored there, and the same call serves to compute it or to compare it.
    sum.add(bytes, checksum_field);
    sum.add_zeros(4);
    sum.add(bytes + checksum_field + 4, size - checksum_field - 4);
    return sum.finish(size);
}

uint32_t pe_checksum(const std::vector<std::pair<const uint8_t *, size_t>> &pieces)
{
    // The pieces are summed as they stand, in file order. No field is skipped, so the result
    // equals the other overload's when the pieces hold zeros in the checksum field.
    word_sum sum;
    uint64_t size = 0;
    for (const auto &[bytes, length] : pieces) {
        sum.add(bytes, length);
        size += length;
    }
    return sum.finish(size);
}
