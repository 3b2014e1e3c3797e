// The headers and tables of a PE/COFF image as Microsoft's PE format
// description lays them out, as structures whose offsetof() is where a
// field lies from the start of the structure, and whose size the compiler
// checks against the description. The reader and the writer place every
// field through these; neither casts bytes to them, so the host's byte
// order and alignment do not matter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pe_format {

// The MS-DOS header: "MZ" at its start, the PE signature's file offset at
// e_lfanew.
constexpr size_t dos_e_lfanew = 0x3C;
constexpr size_t dos_header_bytes = 64;

// "PE\0\0", at e_lfanew; the COFF file header follows it.
constexpr size_t signature_bytes = 4;
constexpr char signature[signature_bytes + 1] = "PE\0\0";

struct file_header {
    uint16_t machine, number_of_sections;
    uint32_t time_date_stamp, pointer_to_symbol_table, number_of_symbols;
    uint16_t size_of_optional_header, characteristics;
};
static_assert(sizeof(file_header) == 20, "COFF file header");

constexpr uint16_t machine_i386 = 0x14C, machine_amd64 = 0x8664;
// Characteristics: IMAGE_FILE_EXECUTABLE_IMAGE and IMAGE_FILE_DLL.
constexpr uint16_t file_executable_image = 0x0002, file_dll = 0x2000;

// The optional header of a PE32+ image; its data directories follow it.
struct optional_header_pe32_plus {
    uint16_t magic;
    uint8_t major_linker_version, minor_linker_version;
    uint32_t size_of_code, size_of_initialized_data, size_of_uninitialized_data, address_of_entry_point, base_of_code;
    uint64_t image_base;
    uint32_t section_alignment, file_alignment;
    uint16_t os_version[2], image_version[2], subsystem_version[2];
    uint32_t win32_version_value, size_of_image, size_of_headers, checksum;
    uint16_t subsystem, dll_characteristics;
    uint64_t size_of_stack_reserve, size_of_stack_commit, size_of_heap_reserve, size_of_heap_commit;
    uint32_t loader_flags, number_of_rva_and_sizes;
};
static_assert(sizeof(optional_header_pe32_plus) == 112, "PE32+ optional header");

// The same for PE32, which differs in BaseOfData and in 32-bit ImageBase,
// stack and heap sizes: its data directories lie elsewhere, the fields up
// to DllCharacteristics where PE32+ has them.
struct optional_header_pe32 {
    uint8_t magic_to_base_of_code[offsetof(optional_header_pe32_plus, image_base)];
    uint32_t base_of_data, image_base;
    uint8_t section_alignment_to_dll_characteristics[offsetof(optional_header_pe32_plus, size_of_stack_reserve) -
                                                     offsetof(optional_header_pe32_plus, section_alignment)];
    uint32_t size_of_stack_reserve, size_of_stack_commit, size_of_heap_reserve, size_of_heap_commit;
    uint32_t loader_flags, number_of_rva_and_sizes;
};
static_assert(sizeof(optional_header_pe32) == 96, "PE32 optional header");

constexpr uint16_t magic_pe32 = 0x10B, magic_pe32_plus = 0x20B;

// Subsystem values of the optional header that a Windows process can have
// (IMAGE_SUBSYSTEM_WINDOWS_GUI and _CUI).
constexpr uint16_t subsystem_windows_gui = 2, subsystem_windows_console = 3;

// An RVA (for the certificate table, a file offset) and a size.
struct data_directory {
    uint32_t virtual_address, size;
};
static_assert(sizeof(data_directory) == 8, "data directory");

struct section_header {
    uint8_t name[8];
    uint32_t virtual_size, virtual_address, size_of_raw_data, pointer_to_raw_data;
    // Relocations and line numbers: none in an image.
    uint32_t pointer_to_relocations, pointer_to_linenumbers;
    uint16_t number_of_relocations, number_of_linenumbers;
    uint32_t characteristics;
};
static_assert(sizeof(section_header) == 40, "section header");

struct export_directory {
    uint32_t export_flags, time_date_stamp;
    uint16_t major_version, minor_version;
    uint32_t name_rva, ordinal_base, address_table_entries, number_of_name_pointers;
    uint32_t export_address_table_rva, name_pointer_rva, ordinal_table_rva;
};
static_assert(sizeof(export_directory) == 40, "export directory table");

// A zeroed entry ends the import directory table.
struct import_directory_entry {
    uint32_t import_lookup_table_rva, time_date_stamp, forwarder_chain, name_rva, import_address_table_rva;
};
static_assert(sizeof(import_directory_entry) == 20, "import directory entry");

// The resource section: directory tables, each followed by its entries,
// and the data entries that the last level points at.
struct resource_directory {
    uint32_t characteristics, time_date_stamp;
    uint16_t major_version, minor_version, number_of_name_entries, number_of_id_entries;
};
static_assert(sizeof(resource_directory) == 16, "resource directory table");

struct resource_directory_entry {
    uint32_t name_or_id;
    uint32_t offset; // to a subdirectory or to a data entry
};
static_assert(sizeof(resource_directory_entry) == 8, "resource directory entry");

struct resource_data_entry {
    uint32_t data_rva, size, codepage, reserved;
};
static_assert(sizeof(resource_data_entry) == 16, "resource data entry");

} // namespace pe_format
