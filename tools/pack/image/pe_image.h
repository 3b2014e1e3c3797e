// Just enough of the PE/COFF format to check an application library: its
// machine, kind, sections and exports. Every offset read from the
// file is checked against its size; a malformed file gives pe_format_error.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/pack/image/image_bytes.h" // le16, le32, le64
#include "tools/pack/image/pe_format.h"

struct pe_format_error : std::runtime_error {
    explicit pe_format_error(const std::string &reason) : std::runtime_error(reason) {}
};

constexpr uint16_t pe_machine_amd64 = pe_format::machine_amd64;

class pe_image {
public:
    struct section {
        std::string name;
        uint32_t virtual_address, virtual_size, raw_offset, raw_size;
    };

    // Throws pe_format_error when bytes hold no PE image.
    explicit pe_image(const std::vector<unsigned char> &bytes);

    uint16_t machine() const { return machine_; }
    bool is_dll() const { return (characteristics_ & pe_format::file_dll) != 0; }
    bool is_pe32_plus() const { return magic_ == pe_format::magic_pe32_plus; }
    bool is_executable_image() const { return (characteristics_ & pe_format::file_executable_image) != 0; }
    // The optional header's Subsystem (2 Windows GUI, 3 Windows console).
    uint16_t subsystem() const { return subsystem_; }
    // Both decide whether the loader can map the image from the file.
    uint32_t section_alignment() const { return section_alignment_; }
    uint32_t file_alignment() const { return file_alignment_; }
    const std::vector<section> &sections() const { return sections_; }

    std::vector<std::string> export_names() const;

private:
    const std::vector<unsigned char> &bytes_;
    uint16_t machine_ = 0, characteristics_ = 0, magic_ = 0, subsystem_ = 0;
    uint32_t section_alignment_ = 0, file_alignment_ = 0;
    std::vector<section> sections_;
    std::vector<std::pair<uint32_t, uint32_t>> directories_; // RVA, size

    size_t offset_of(uint32_t rva, size_t length) const;
    std::string c_string_at(uint32_t rva) const;
};

// Why a file cannot serve as the application library (not a 64-bit x86
// Windows DLL, or no run_code export), or nothing when it can.
std::optional<std::string> application_library_problem(const std::vector<unsigned char> &bytes);

std::vector<unsigned char> read_whole_file(const std::string &path);
