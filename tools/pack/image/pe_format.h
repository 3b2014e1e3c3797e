// Where the fields of a PE/COFF image's headers and tables lie, as offsets
// from the start of the structure that holds them, named as in Microsoft's
// PE format description. The reader and the writer both place every field
// through these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pe_format {

// The MS-DOS header: "MZ" at its start, the PE signature's file offset at
// e_lfanew.
namespace dos_header {
constexpr size_t e_lfanew = 0x3C;
constexpr size_t bytes = 64;
} // namespace dos_header

// "PE\0\0", at e_lfanew; the COFF file header follows it.
constexpr size_t signature_bytes = 4;
constexpr char signature[signature_bytes + 1] = "PE\0\0";

namespace file_header {
constexpr uint16_t machine_i386 = 0x14C, machine_amd64 = 0x8664;
// Characteristics: IMAGE_FILE_EXECUTABLE_IMAGE and IMAGE_FILE_DLL.
constexpr uint16_t executable_image = 0x0002, dll = 0x2000;

constexpr size_t machine = 0;
constexpr size_t number_of_sections = 2;
constexpr size_t size_of_optional_header = 16;
constexpr size_t characteristics = 18;
constexpr size_t bytes = 20;
} // namespace file_header

// The optional header; the fields up to SizeOfHeaders lie at the same
// offsets in PE32 and PE32+.
namespace optional_header {
constexpr uint16_t magic_pe32 = 0x10B, magic_pe32_plus = 0x20B;

constexpr size_t magic = 0;
constexpr size_t size_of_initialized_data = 8;
constexpr size_t section_alignment = 32;
constexpr size_t file_alignment = 36;
constexpr size_t size_of_image = 56;
constexpr size_t size_of_headers = 60;
constexpr size_t checksum = 64;
constexpr size_t subsystem = 68;
constexpr size_t pe32_number_of_rva_and_sizes = 92;
constexpr size_t pe32_plus_number_of_rva_and_sizes = 108;
// The data directories follow their 32-bit count.
constexpr size_t pe32_data_directories = pe32_number_of_rva_and_sizes + 4;
constexpr size_t pe32_plus_data_directories = pe32_plus_number_of_rva_and_sizes + 4;
} // namespace optional_header

// One data directory: an RVA (for the certificate table, a file offset)
// and a size.
namespace data_directory {
constexpr size_t virtual_address = 0;
constexpr size_t size = 4;
constexpr size_t bytes = 8;
} // namespace data_directory

namespace section_header {
constexpr size_t name = 0;
constexpr size_t name_bytes = 8;
constexpr size_t virtual_size = 8;
constexpr size_t virtual_address = 12;
constexpr size_t size_of_raw_data = 16;
constexpr size_t pointer_to_raw_data = 20;
// PointerToRelocations to NumberOfLinenumbers (24 to 35): zero in an image.
constexpr size_t characteristics = 36;
constexpr size_t bytes = 40;
} // namespace section_header

// The export directory table.
namespace export_directory {
constexpr size_t number_of_name_pointers = 24;
constexpr size_t name_pointer_rva = 32;
constexpr size_t bytes = 40;
} // namespace export_directory

// One import directory entry; a zeroed one ends the table.
namespace import_directory {
constexpr size_t name_rva = 12;
constexpr size_t bytes = 20;
} // namespace import_directory

// The resource section: directory tables, each followed by its entries,
// and the data entries that the last level points at.
namespace resource_directory {
constexpr size_t characteristics = 0;
constexpr size_t time_date_stamp = 4;
constexpr size_t major_version = 8;
constexpr size_t minor_version = 10;
constexpr size_t number_of_name_entries = 12;
constexpr size_t number_of_id_entries = 14;
constexpr size_t bytes = 16;
} // namespace resource_directory

namespace resource_directory_entry {
constexpr size_t name_or_id = 0;
constexpr size_t offset = 4; // to a subdirectory or to a data entry
constexpr size_t bytes = 8;
} // namespace resource_directory_entry

namespace resource_data_entry {
constexpr size_t data_rva = 0;
constexpr size_t size = 4;
constexpr size_t codepage = 8;
constexpr size_t reserved = 12;
constexpr size_t bytes = 16;
} // namespace resource_data_entry

} // namespace pe_format
