// The test PE writer: headers, a section table and .rdata built from data.
#include "tiny_pe.h"

#include <algorithm>

namespace {

constexpr uint32_t file_alignment = 0x200, section_alignment = 0x1000;
constexpr uint32_t text_rva = 0x1000, rdata_rva = 0x2000;
constexpr size_t pe_offset = 0x80;

// Rounds up to a multiple of a: 0x201 with 0x200 gives 0x400, while 0 and exact multiples stay as
// they are. a must not be 0, and v + a - 1 must fit in 32 bits.
uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// .rdata as it grows: every piece's RVA is known when it is placed.
struct rdata {
    // Byte i of b has RVA rdata_rva + i. Pieces are named by RVA and not by pointer, because b may
    // move in memory whenever it grows.
    std::vector<unsigned char> b;
    uint32_t rva() const { return rdata_rva + (uint32_t)b.size(); }
    uint32_t reserve(size_t n)
    {
        uint32_t at = rva();
        // The new bytes are zero, and the tables rely on it: terminating descriptors, closing
        // thunks and import hints are reserved and then never written.
        b.resize(b.size() + n, 0);
        return at;
    }
    uint32_t text(const std::string &s)
    {
        uint32_t at = rva();
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        // Pads to an even length, so pieces placed next start on an even offset: "late.dll" takes
        // 8 bytes, a NUL and one pad byte.
        if (b.size() % 2)
            b.push_back(0);
        return at;
    }
    // The setters turn an RVA back into an index. They fill in pieces reserved earlier, when the
    // RVAs that belong there were not yet known.
    void set32(uint32_t rva_at, uint32_t v) { put32(b, rva_at - rdata_rva, v); }
    void set64(uint32_t rva_at, uint64_t v) { little_endian::write(b, rva_at - rdata_rva, v, 8); }
    void set16(uint32_t rva_at, uint32_t v) { put16(b, rva_at - rdata_rva, v); }
};

} // namespace

tiny_pe make_tiny_pe(const tiny_pe_spec &spec)
{
    // Every machine value other than 0x14C gets the PE32+ layout, with 8-byte thunks and a 64-bit
    // image base.
    const bool plus = spec.machine != 0x14C;
    const uint64_t image_base = plus ? 0x180000000ull : 0x10000000ull;
    const size_t thunk = plus ? 8 : 4;
    rdata r;
    uint32_t import_rva = 0, import_size = 0, delay_rva = 0, delay_size = 0, export_rva = 0, export_size = 0;

    // Places one imported function: a 2-byte hint and its name, then two tables of one thunk and a
    // zero thunk each. Both tables hold the same RVA, as in an image that is not bound. Which DLL
    // it belongs to is decided by the descriptor that the caller fills in.
    auto thunk_tables = [&](uint32_t &lookup, uint32_t &addresses) {
        const uint32_t hint_name = r.reserve(2);
        r.text("imported_function");
        lookup = r.reserve(2 * thunk);
        addresses = r.reserve(2 * thunk);
        if (plus) {
            r.set64(lookup, hint_name);
            r.set64(addresses, hint_name);
        } else {
            r.set32(lookup, hint_name);
            r.set32(addresses, hint_name);
        }
    };

    if (!spec.imports.empty()) {
        // One descriptor more than there are imports. The last stays zero and ends the table: two
        // imports give 60 bytes.
        import_size = (uint32_t)(20 * (spec.imports.size() + 1));
        // The whole array is reserved before any name or thunk, because descriptors must follow
        // each other without a gap.
        import_rva = r.reserve(import_size);
        for (size_t i = 0; i < spec.imports.size(); i++) {
            uint32_t lookup, addresses;
            thunk_tables(lookup, addresses);
            const uint32_t d = import_rva + (uint32_t)(20 * i);
            r.set32(d, lookup);
            // The text is appended before set32 runs, so the growth of the buffer cannot disturb
            // the write.
            r.set32(d + 12, r.text(spec.imports[i]));
            r.set32(d + 16, addresses);
        }
    }
    if (!spec.delay_imports.empty()) {
        delay_size = (uint32_t)(32 * (spec.delay_imports.size() + 1));
        delay_rva = r.reserve(delay_size);
        for (size_t i = 0; i < spec.delay_imports.size(); i++) {
            uint32_t lookup, addresses;
            thunk_tables(lookup, addresses);
            const uint32_t handle = r.reserve(8);
            const uint32_t name = r.text(spec.delay_imports[i]);
            // Version 1 descriptors hold addresses; the fields fit in 32
            // bits only for a PE32 image base, as old linkers wrote them.
            const uint32_t bias = spec.delay_rva_based ? 0 : (uint32_t)image_base;
            const uint32_t d = delay_rva + (uint32_t)(32 * i);
            r.set32(d, spec.delay_rva_based ? 1 : 0);
            r.set32(d + 4, name + bias);
            r.set32(d + 8, handle + bias);
            r.set32(d + 12, addresses + bias);
            r.set32(d + 16, lookup + bias);
        }
    }
    // Placed ahead of the export directory on purpose: an export whose RVA lies inside the
    // directory's range counts as a forward and not as data.
    const uint32_t data_rva = r.reserve(16); // what a data export points at
    if (!spec.exports.empty()) {
        std::vector<tiny_export> sorted = spec.exports;
        // The format wants the name table in ascending order, since lookups search it by halves.
        // The spec may list its exports in any order.
        std::sort(sorted.begin(), sorted.end(), [](const tiny_export &a, const tiny_export &b) { return a.name < b.name; });
        const uint32_t n = (uint32_t)sorted.size();
        export_rva = r.reserve(40);
        const uint32_t functions = r.reserve(4 * n), names = r.reserve(4 * n), ordinals = r.reserve(2 * n);
        r.set32(export_rva + 12, r.text("tiny.dll"));
        // The ordinal base. The ordinal table holds plain indexes into the address table without
        // this base, so entry i below is simply i.
        r.set32(export_rva + 16, 1);
        r.set32(export_rva + 20, n);
        r.set32(export_rva + 24, n);
        r.set32(export_rva + 28, functions);
        r.set32(export_rva + 32, names);
        r.set32(export_rva + 36, ordinals);
        for (uint32_t i = 0; i < n; i++) {
            r.set32(names + 4 * i, r.text(sorted[i].name));
            r.set16(ordinals + 2 * i, i);
            // Code exports lie 16 bytes apart, so the third is at 0x1020. The virtual size given
            // to .text below is 16 bytes per export and covers the last one.
            uint32_t target = text_rva + 16 * i;
            if (sorted[i].kind == tiny_export::data)
                target = data_rva;
            else if (sorted[i].kind == tiny_export::forward)
                target = r.text(sorted[i].forward_to); // inside the export directory's range
            r.set32(functions + 4 * i, target);
        }
        // The size runs to the end of the names and forward texts. Were it only the 40-byte
        // directory, forward texts would lie outside the range and be taken for data.
        export_size = r.rva() - export_rva;
    }
    r.reserve(16); // something after the last table, as linkers leave

    tiny_pe out;
    // 112 bytes of fixed fields in PE32+, 96 in PE32, and in both 16 directory entries of 8 bytes.
    const uint16_t optional_size = plus ? 240 : 224;
    out.section_table = pe_offset + 24 + optional_size;
    // For PE32+ the headers end at 128 + 24 + 240 + 80 = 472, rounded up to 512. Code therefore
    // starts at 0x200 and .rdata at 0x400 in the file.
    const uint32_t headers = align((uint32_t)out.section_table + 2 * 40, file_alignment);
    const uint32_t text_raw = headers, text_size = file_alignment;
    const uint32_t rdata_raw = text_raw + text_size, rdata_file = align((uint32_t)r.b.size(), file_alignment);
    std::vector<unsigned char> &b = out.bytes;
    // Header fields not set below stay zero, among them the two zero bytes that complete the PE
    // signature.
    b.assign(rdata_raw + rdata_file, 0);

    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, (uint32_t)pe_offset);
    b[pe_offset] = 'P';
    b[pe_offset + 1] = 'E';
    put16(b, pe_offset + 4, spec.machine);
    put16(b, pe_offset + 6, 2);
    put16(b, pe_offset + 20, optional_size);
    put16(b, pe_offset + 22, (spec.dll ? 0x2000 : 0) | 0x0002 | (plus ? 0x0020 : 0x0100));
    const size_t o = pe_offset + 24;
    put16(b, o, plus ? 0x20B : 0x10B);
    if (plus) {
        // PE32+ keeps an 8-byte image base at byte 24, written here in two halves. PE32 has
        // another field there and a 4-byte base at byte 28.
        put32(b, o + 24, (uint32_t)image_base);
        put32(b, o + 28, (uint32_t)(image_base >> 32));
    } else {
        put32(b, o + 28, (uint32_t)image_base);
    }
    put32(b, o + 32, section_alignment);
    put32(b, o + 36, file_alignment);
    put16(b, o + 40, 6);
    put16(b, o + 48, 6);
    // The image size is the end of the last section in memory, rounded up: 0x300 bytes of .rdata
    // give 0x3000.
    put32(b, o + 56, rdata_rva + align((uint32_t)r.b.size(), section_alignment));
    put32(b, o + 60, headers);
    put16(b, o + 68, 2); // GUI subsystem
    const size_t count_at = o + (plus ? 108 : 92);
    put32(b, count_at, 16);
    out.directories = count_at + 4;
    // A table that was not asked for has RVA and size 0, which is how the format marks an absent
    // directory.
    auto directory = [&](size_t index, uint32_t rva, uint32_t size) {
        put32(b, out.directories + 8 * index, rva);
        put32(b, out.directories + 8 * index + 4, size);
    };
    directory(0, export_rva, export_size);
    directory(1, import_rva, import_size);
    directory(13, delay_rva, delay_size);

    auto section = [&](size_t i, const char *name, uint32_t rva, uint32_t vsize, uint32_t raw, uint32_t raw_size,
                       uint32_t flags) {
        const size_t s = out.section_table + 40 * i;
        for (size_t k = 0; name[k]; k++)
            b[s + k] = (unsigned char)name[k];
        put32(b, s + 8, vsize);
        put32(b, s + 12, rva);
        put32(b, s + 16, raw_size);
        put32(b, s + 20, raw);
        put32(b, s + 36, flags);
    };
    // At least one export's worth of virtual size, so .text is not empty when nothing is exported.
    section(0, ".text", text_rva, 16 * (uint32_t)std::max<size_t>(spec.exports.size(), 1), text_raw, text_size,
            0x60000020); // code, execute, read
    section(1, ".rdata", rdata_rva, (uint32_t)r.b.size(), rdata_raw, rdata_file, 0x40000040); // data, read
    std::fill(b.begin() + text_raw, b.begin() + text_raw + text_size, (unsigned char)0xC3); // ret
    std::copy(r.b.begin(), r.b.end(), b.begin() + rdata_raw);

    out.rdata_raw = rdata_raw;
    out.rdata_rva = rdata_rva;
    // Offset 0 stands for an absent table. A test that patches a table must have asked for it in
    // the spec, or it would write into the DOS header.
    auto file_offset = [&](uint32_t rva) { return rva ? rdata_raw + (rva - rdata_rva) : 0; };
    out.import_table = file_offset(import_rva);
    out.delay_table = file_offset(delay_rva);
    out.export_directory = file_offset(export_rva);
    return out;
}
