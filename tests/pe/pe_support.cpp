// The image writer tests' shared pieces; see pe_support.h.
#include "pe_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tests/support/blocks.h"
#include "tests/support/files.h"
#include "tests/support/locations.h"
#include "tests/support/processes.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"
#include "tests/support/wine.h"
#include "tools/pack/host/text_utf.h"

namespace pe_test {

// Supplies test inputs and judges finished images. Files, settings and icons are built in memory
// for tests to pass to the image writer. For the verdict, objdump() runs the external tool and
// turns its text into an objdump_view, and expect_loader_rules() compares that view with the
// image's bytes and the project's own reader. Two independent readings therefore have to agree.
// Input problems and output that can't be used throw runtime_error, while broken image rules are
// reported as gtest expectations, so one call can report several.
bytes read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    // Flushing before the check brings out errors still held in the buffer, which the destructor
    // would swallow. A failed open is caught here too, since the stream stays in its failed state.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

const bytes &prebuilt_probe()
{
    // Read on the first call and kept until the program ends, so the returned reference stays
    // valid. If the initialiser throws, nothing is stored and the next call tries again.
    static const bytes probe = [] {
        fs::path path = MERVAX_PE_PROBE;
        if (!fs::exists(path))
            throw std::runtime_error(path.string() + " is missing: build the Windows tree first (make build)");
        return read_bytes(path);
    }();
    return probe;
}

bytes launcher_manifest()
{
    return read_bytes(MERVAX_MANIFEST);
}

launcher_settings sample_settings()
{
    launcher_settings s;
    s.target_spec = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
    // The text mixes characters of different UTF-8 lengths. The last one lies above U+FFFF and
    // becomes the surrogate pair D83D DE80 in UTF-16, so code that counts characters instead of
    // units is put to the test.
    s.product = wtf8_to_utf16("Pröduct ✓ 日本 \U0001F680");
    s.version = u"2.3.4.5-beta";
    version_fields &v = s.version_resource;
    // The numeric version has no room for a suffix: "-beta" survives in the product version
    // string, while the numbers and the file version hold 2.3.4.5.
    v.numbers = {2, 3, 4, 5};
    v.product_name = s.product;
    v.product_version = s.version;
    v.file_version = u"2.3.4.5";
    v.file_description = u"Probe of the image writer";
    v.company_name = u"Example Company";
    v.legal_copyright = wtf8_to_utf16("© 2024 Example Company");
    v.original_filename = u"probe.exe";
    return s;
}

// Directory and images grow in separate writers and are joined at the end. For sizes 16 and 32 the
// directory takes 6 + 2 * 16 = 38 bytes. The first image is 40 + 1024 + 64 = 1128 bytes at offset
// 38, and the second is 4264 bytes at offset 1166.
bytes make_icon(const std::vector<int> &sizes)
{
    byte_writer directory, images;
    const size_t directory_bytes = 6 + 16 * sizes.size();
    directory.u16(0);
    directory.u16(1);
    directory.u16(static_cast<uint16_t>(sizes.size()));
    for (int side : sizes) {
        const uint32_t n = static_cast<uint32_t>(side);
        // Mask rows hold one bit per pixel and are padded to 4 bytes: 48 pixels need 6 bytes and
        // take 8.
        const uint32_t mask_row = (n + 31) / 32 * 4;
        byte_writer image; // BITMAPINFOHEADER, colour pixels, AND mask
        image.u32(40);
        image.u32(n);
        image.u32(2 * n); // colour and mask rows together
        image.u16(1);
        image.u16(32);
        image.u32(0);
        image.u32(n * n * 4 + mask_row * n);
        image.zeros(16);
        // The product wraps at 32 bits and the shift leaves 24 bits of colour, so the top byte
        // stays 0xFF and each pixel is opaque. The pattern is the same on every call.
        for (uint32_t i = 0; i < n * n; i++)
            image.u32(0xFF000000u | (i * 2654435761u >> 8));
        image.zeros(mask_row * n);
        // Width and height are single bytes in the directory, where 0 stands for 256.
        directory.u8(static_cast<uint8_t>(side == 256 ? 0 : side));
        directory.u8(static_cast<uint8_t>(side == 256 ? 0 : side));
        directory.u8(0);
        directory.u8(0);
        directory.u16(1);
        directory.u16(32);
        directory.u32(static_cast<uint32_t>(image.size()));
        // Must be computed before this image is appended, while images.size() is still the place
        // where it will start.
        directory.u32(static_cast<uint32_t>(directory_bytes + images.size()));
        images.append(image.bytes());
    }
    bytes out = directory.take();
    out.insert(out.end(), images.bytes().begin(), images.bytes().end());
    return out;
}

// Values are parsed as hexadecimal. A missing name throws instead of returning 0, which could pass
// for a real value.
uint64_t objdump_view::field(const std::string &name) const
{
    auto it = fields.find(name);
    if (it == fields.end())
        throw std::runtime_error("objdump printed no " + name);
    return std::stoull(it->second, nullptr, 16);
}

objdump_view objdump(const fs::path &image, const fs::path &)
{
    support::CommandResult run = support::run_command({MERVAX_OBJDUMP, "-p", "-h", image.string()});
    if (run.status != 0)
        throw std::runtime_error("objdump failed: " + run.describe());
    objdump_view view;
    view.err = run.err;
    // Takes a word followed by 4 to 16 hex digits. Where a name is printed more than once, the
    // first value is kept.
    const std::regex field(R"(^([A-Za-z]+)\s+([0-9a-fA-F]{4,16})\b.*)");
    const std::regex directory(R"(^Entry ([0-9a-f]) ([0-9a-f]+) ([0-9a-f]+) .*)");
    // Captures name, size, virtual address and file offset, passing over the load address. The
    // push_back below depends on this order.
    const std::regex section(R"(^\s+\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*\d+)");
    // objdump walks the tree depth first; the indentation after the offset
    // tells the level of an entry: 3 spaces a type, 5 an id, 7 a language.
    const std::regex entry(R"(^[0-9a-f]+( +)Entry: ID: 0x([0-9a-f]+),)");
    const std::regex leaf(R"(Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+),)");
    std::istringstream lines(run.out);
    std::string line;
    // Carries type, id and language from line to line, as objdump prints a parent once for the
    // leaves below it. Two icons under one type thus yield two leaves with the same type and
    // different ids.
    objdump_view::leaf current;
    bool in_resources = false, after_section = false;
    for (std::smatch m; std::getline(lines, line);) {
        // A section's flags are printed on the line after its numbers, so that line is taken whole
        // before other patterns are tried.
        if (after_section) {
            view.sections.back().flags = std::regex_replace(line, std::regex(R"(^\s+)"), "");
            after_section = false;
            continue;
        }
        if (line.find("Resource Directory section") != std::string::npos) {
            in_resources = true;
            continue;
        }
        if (in_resources) {
            if (std::regex_search(line, m, entry)) {
                const size_t indent = static_cast<size_t>(m[1].length());
                uint32_t id = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
                if (indent == 3)
                    current.type = id;
                else if (indent == 5)
                    current.id = id;
                else if (indent == 7)
                    current.language = id;
                else
                    throw std::runtime_error("objdump's resource listing changed: " + line);
            } else if (std::regex_search(line, m, leaf)) {
                current.rva = std::stoull(m[1], nullptr, 16);
                current.size = std::stoull(m[2], nullptr, 16);
                view.resources.push_back(current);
            } else if (line.empty()) {
                in_resources = false;
            }
            continue;
        }
        if (std::regex_match(line, m, section)) {
            view.sections.push_back({m[1], std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16),
                                     std::stoull(m[4], nullptr, 16), ""});
            after_section = true;
        } else if (std::regex_match(line, m, directory)) {
            // Stored in printed order, so that the index equals the directory number that
            // expect_loader_rules() compares with dir_security.
            view.directories.push_back({std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16)});
        } else if (std::regex_match(line, m, field) && !view.fields.count(m[1])) {
            view.fields[m[1]] = m[2];
        }
    }
    return view;
}

// Holds for signed and unsigned images alike. Warnings from objdump count as failures too.
void expect_loader_rules(const objdump_view &view, const bytes &image)
{
    EXPECT_EQ(view.err, "");
    const uint64_t base = view.field("ImageBase"), section_alignment = view.field("SectionAlignment"),
                   file_alignment = view.field("FileAlignment");
    const pe_layout layout = validate_image(image.data(), image.size(), true);
    EXPECT_EQ(view.field("CheckSum"), pe_checksum(image.data(), image.size(), layout.checksum_field()));
    // Starting file_end at the header size means that the first section's data may not overlap the
    // headers.
    uint64_t end = 0, file_end = view.field("SizeOfHeaders");
    for (const auto &s : view.sections) {
        EXPECT_GE(s.vma - base, end) << s.name << " is out of order or overlaps the section before it";
        EXPECT_EQ((s.vma - base) % section_alignment, 0u) << s.name;
        // Rounds up to the next section boundary, which relies on a power-of-two alignment: 0x1234
        // bytes at 0x1000 with alignment 0x1000 end at 0x3000.
        end = (s.vma - base + s.size + section_alignment - 1) & ~(section_alignment - 1);
        // An offset of 0 marks a section without data in the file, which takes up address space
        // but must not move file_end.
        if (s.file_offset != 0) {
            EXPECT_EQ(s.file_offset % file_alignment, 0u) << s.name;
            EXPECT_GE(s.file_offset, file_end) << s.name << "'s data overlaps";
            file_end = s.file_offset + ((s.size + file_alignment - 1) & ~(file_alignment - 1));
        }
    }
    EXPECT_EQ(view.field("SizeOfImage"), end);
    // Nothing may follow the last section's data except the certificate table, which has to start
    // right there.
    EXPECT_EQ(file_end, layout.certificate_size != 0 ? layout.certificate_offset : image.size());
    for (size_t i = 0; i < view.directories.size(); i++) {
        const auto &d = view.directories[i];
        // An empty directory is absent. The security directory is skipped because its address is a
        // file offset, and its table lies outside the sections.
        if (d.size == 0 || i == dir_security)
            continue;
        bool inside = std::any_of(view.sections.begin(), view.sections.end(), [&](const auto &s) {
            return d.rva >= s.vma - base && d.rva + d.size <= s.vma - base + s.size;
        });
        EXPECT_TRUE(inside) << "data directory " << i << " lies outside every section";
    }
}

} // namespace pe_test
