// What the image writer's tests share: the prebuilt image they complete
// (the Windows tree's pe_probe.exe), settings with texts beyond ASCII, icon
// files made to order, and the readers that are not the writer's own:
// objdump's view of an image, and byte access for damaging one on purpose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/little_endian.h"
#include "tools/pack/image/pe_writer.h"

namespace pe_test {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes read_bytes(const fs::path &path); // throws when unreadable
void write_bytes(const fs::path &path, const bytes &data);

// pe_probe.exe as the Windows tree built it; throws when it is missing.
const bytes &prebuilt_probe();
// resources/launcher.manifest, the manifest the probe is linked with.
bytes launcher_manifest();

// Texts of every kind the launcher carries: the default target spec, a
// product name beyond ASCII and the BMP, a version text; every version
// field but InternalName given.
launcher_settings sample_settings();

// An .ico file with one 32-bit bitmap image per size (width = height).
bytes make_icon(const std::vector<int> &sizes);

// Little-endian access to an image's bytes.
using little_endian::get32;
using little_endian::put16;
using little_endian::put32;

// objdump -p -h of an image, as far as the tests read it.
struct objdump_view {
    struct section {
        std::string name;
        uint64_t size = 0, vma = 0, file_offset = 0;
        std::string flags; // "CONTENTS, ALLOC, LOAD, READONLY, DATA"
    };
    struct directory {
        uint64_t rva = 0, size = 0;
    };
    struct leaf {
        uint32_t type = 0, id = 0, language = 0;
        uint64_t rva = 0, size = 0;
    };
    std::vector<section> sections;
    std::map<std::string, std::string> fields; // "SizeOfImage" -> "0000d000"
    std::vector<directory> directories;        // the 16 of the Data Directory
    std::vector<leaf> resources;               // the .rsrc Resource Directory
    std::string err;                           // objdump's complaints
    uint64_t field(const std::string &name) const; // a hex field; throws when absent
};
objdump_view objdump(const fs::path &image, const fs::path &scratch);

// The loader's rules on image as objdump reports them, as test
// expectations: sections in ascending order at multiples of the section
// alignment, not overlapping in memory or in the file, raw data at
// multiples of the file alignment and ending with the file; SizeOfImage
// the end of the last section rounded up; the checksum field what
// pe_checksum computes; every data directory but the certificate table
// inside one section; objdump without complaints.
void expect_loader_rules(const objdump_view &view, const bytes &image);

} // namespace pe_test
