// What a DLL needs and offers: the DLLs its import and delay-import tables
// name, and how one of its exports is defined (code, data or a forwarder).
// Every offset and count is bounded by the file; damage gives pe_format_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/image/pe_image.h"

enum class export_kind {
    absent,    // no export of that name
    function,  // an address inside a section the loader maps executable
    forwarded, // a text "OTHER.name" that sends the caller to another DLL
    data,      // an address outside executable code (a variable, a table)
};

class pe_tables {
public:
    // Keeps a reference to bytes, which must outlive it. Throws
    // pe_format_error when bytes hold no PE image or its headers are damaged.
    explicit pe_tables(const std::vector<unsigned char> &bytes);

    uint16_t machine() const { return machine_; }
    bool is_dll() const { return is_dll_; }
    bool is_pe32_plus() const { return pe32_plus_; }

    // DLL names in table order, as the file writes them. The import table
    // ends where the loader stops reading it (a descriptor without a name or
    // without an address table), the delay-import table at a descriptor
    // without a name.
    std::vector<std::string> imported_libraries() const;
    std::vector<std::string> delay_loaded_libraries() const;

    export_kind export_named(const std::string &name) const;

private:
    struct section_range {
        uint32_t virtual_address, mapped_size, raw_offset, readable_size;
        bool executable;
    };
    const std::vector<unsigned char> &bytes_;
    uint16_t machine_ = 0;
    bool is_dll_ = false, pe32_plus_ = false;
    uint64_t image_base_ = 0;
    uint32_t header_bytes_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> directories_; // RVA, size
    std::vector<section_range> sections_;

    std::pair<uint32_t, uint32_t> directory(size_t index) const;
    // File offset of length bytes at rva, or pe_format_error naming what.
    size_t offset_of(uint64_t rva, uint64_t length, const char *what) const;
    std::string name_at(uint64_t rva, const char *what) const;
};

// Longest DLL name that the tables may hold, in bytes: a Windows file name
// has at most 255 UTF-16 units, which take at most 765 bytes of UTF-8.
constexpr size_t pe_max_library_name_bytes = 765;
// More descriptors than any linker writes (each names a distinct DLL); a
// table that goes on past this is damaged.
constexpr size_t pe_max_library_descriptors = 65536;
