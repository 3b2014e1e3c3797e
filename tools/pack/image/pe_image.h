// Just enough of the PE/COFF format to check an application library, to
// check what a linked launcher imports, and to find the payload block and
// the version resource in a finished launcher. Every offset read from the
// file is checked against its size; a malformed file gives pe_format_error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pe_format_error : std::runtime_error {
    explicit pe_format_error(const std::string &reason) : std::runtime_error(reason) {}
};

constexpr uint16_t pe_machine_amd64 = 0x8664;

class pe_image {
public:
    struct section {
        std::string name;
        uint32_t virtual_address, virtual_size, raw_offset, raw_size;
    };

    // Throws pe_format_error when bytes hold no PE image.
    explicit pe_image(const std::vector<unsigned char> &bytes);

    uint16_t machine() const { return machine_; }
    bool is_dll() const { return (characteristics_ & 0x2000) != 0; }
    bool is_pe32_plus() const { return magic_ == 0x20B; }
    // Both decide whether the loader can map the image from the file.
    uint32_t section_alignment() const { return section_alignment_; }
    uint32_t file_alignment() const { return file_alignment_; }
    const std::vector<section> &sections() const { return sections_; }

    std::vector<std::string> export_names() const;
    std::vector<std::string> imported_libraries() const;

    // The version resource's strings (ProductName, FileVersion, ...) and its
    // fixed file version as four numbers; empty when there is none.
    struct version_info {
        std::map<std::u16string, std::u16string> strings;
        std::optional<std::vector<uint16_t>> file_version;
    };
    version_info version_resource() const;

private:
    const std::vector<unsigned char> &bytes_;
    uint16_t machine_ = 0, characteristics_ = 0, magic_ = 0;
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

// Unaligned little-endian reads.
inline uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t le32(const unsigned char *p) { return (uint32_t)le16(p) | ((uint32_t)le16(p + 2) << 16); }
inline uint64_t le64(const unsigned char *p) { return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32); }
