// Minimal PE images written by the tests, for what MinGW's linker does not
// write (delay imports, old descriptors, damage): .text, executable, and
// .rdata with every table, laid out by the PE format's rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/little_endian.h"

struct tiny_export {
    enum kind_type { code, data, forward } kind = code;
    std::string name;
    std::string forward_to; // "DLL.name" for a forward
};

struct tiny_pe_spec {
    uint16_t machine = 0x8664; // 0x14C writes a PE32 image
    bool dll = true;
    std::vector<std::string> imports;
    std::vector<std::string> delay_imports;
    bool delay_rva_based = true; // clear: version 1 descriptors holding addresses
    std::vector<tiny_export> exports;
};

struct tiny_pe {
    std::vector<unsigned char> bytes;
    // File offsets of what damage tests patch.
    size_t directories = 0;    // the data directory array
    size_t rdata_raw = 0;      // .rdata's raw data; its RVA is rdata_rva
    uint32_t rdata_rva = 0;
    size_t section_table = 0;  // .text's header, then .rdata's
    size_t import_table = 0, delay_table = 0, export_directory = 0;
};

tiny_pe make_tiny_pe(const tiny_pe_spec &spec);

using little_endian::put16;
using little_endian::put32;
