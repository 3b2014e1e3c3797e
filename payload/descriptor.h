// The launcher descriptor: the record in the launcher's read-only data
// through which a finished launcher finds its payload block and its
// build-time texts. The prebuilt launcher carries it with the magic and the
// layout version and every other field zero; the packer fills it in the
// file when it completes the image. The one definition that the launcher
// (build_config/), the image writer and the tests include: plain C++, no
// platform calls, no library beyond the fixed-width integers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Sixteen bytes that occur once in a prebuilt launcher, at the start of the
// descriptor: the packer finds the record by them. The zero byte and the
// bytes above 0x7F keep text and code from forming them by chance.
#define LAUNCHER_DESCRIPTOR_MAGIC_BYTES \
    {'M', 'E', 'R', 'V', 'A', 'X', '-', 'D', 'E', 'S', 'C', 0x00, 0xC7, 0x5E, 0x93, 0x1A}

// Raised whenever a field changes meaning or place; the packer refuses a
// prebuilt image whose version it does not write.
#define LAUNCHER_DESCRIPTOR_LAYOUT_VERSION 2u

// All integers little-endian, as the x86-64 launcher reads them. RVAs count
// from the image base (__ImageBase); 0 in a prebuilt image. A text is
// UTF-16LE, its units counted without the NUL unit that ends it.
struct launcher_descriptor {
    uint8_t magic[16];
    uint32_t layout_version;
    uint32_t block_rva;       // the payload block, read in place
    uint64_t block_size;      // payload_block_size
    uint32_t target_spec_rva; // the target directory's path spec
    uint32_t target_spec_units;
    uint32_t product_rva;     // what the path-spec key PRODUCT yields
    uint32_t product_units;
    uint32_t version_rva;     // what the path-spec key VERSION yields
    uint32_t version_units;
    // SHA-256 of the payload block's header and index
    // (payload/index_checksum.h); all zero until the packer fills it.
    uint8_t index_checksum[32];
    uint32_t options;         // launcher_option bits; no other bit is ever set
    uint32_t cache_spec_rva;  // the cached run folder's path spec; 0 without one
    uint32_t cache_spec_units;
    uint32_t entry_digests_rva;  // one digest per payload entry; 0 without them
    uint32_t entry_digests_size; // in bytes
    uint32_t reserved;           // always zero
};

// What the application is and how it runs: bits of launcher_descriptor::options.
enum launcher_option : uint32_t {
    LAUNCHER_OPTION_PROGRAM = 1,             // the first entry is a program, started as the child
    LAUNCHER_OPTION_STANDARD_DLL_SEARCH = 2, // the application's loads keep the system's standard order
    LAUNCHER_OPTION_CACHE = 4,               // the run folder is kept and proven on every start
    LAUNCHER_OPTIONS_KNOWN = 7,
};

// The writer places each field at its offset on any host, so the layout is
// pinned here rather than left to the compiler.
static_assert(offsetof(launcher_descriptor, layout_version) == 16, "descriptor layout");
static_assert(offsetof(launcher_descriptor, block_rva) == 20, "descriptor layout");
static_assert(offsetof(launcher_descriptor, block_size) == 24, "descriptor layout");
static_assert(offsetof(launcher_descriptor, target_spec_rva) == 32, "descriptor layout");
static_assert(offsetof(launcher_descriptor, target_spec_units) == 36, "descriptor layout");
static_assert(offsetof(launcher_descriptor, product_rva) == 40, "descriptor layout");
static_assert(offsetof(launcher_descriptor, product_units) == 44, "descriptor layout");
static_assert(offsetof(launcher_descriptor, version_rva) == 48, "descriptor layout");
static_assert(offsetof(launcher_descriptor, version_units) == 52, "descriptor layout");
static_assert(offsetof(launcher_descriptor, index_checksum) == 56, "descriptor layout");
static_assert(offsetof(launcher_descriptor, options) == 88, "descriptor layout");
static_assert(offsetof(launcher_descriptor, cache_spec_rva) == 92, "descriptor layout");
static_assert(offsetof(launcher_descriptor, cache_spec_units) == 96, "descriptor layout");
static_assert(offsetof(launcher_descriptor, entry_digests_rva) == 100, "descriptor layout");
static_assert(offsetof(launcher_descriptor, entry_digests_size) == 104, "descriptor layout");
static_assert(offsetof(launcher_descriptor, reserved) == 108, "descriptor layout");
static_assert(sizeof(launcher_descriptor) == 112, "descriptor layout");

// The descriptor as the prebuilt launcher carries it. The launcher defines
//
//     extern "C" const launcher_descriptor launcher_descriptor_record =
//         LAUNCHER_DESCRIPTOR_PREBUILT;
//
// in a file of its own (build_config/prebuilt_record.cpp) and reads it from
// other files only: in the defining file the compiler may fold the zero
// fields into the code, and the values the packer writes would never be
// read.
#define LAUNCHER_DESCRIPTOR_PREBUILT \
    {LAUNCHER_DESCRIPTOR_MAGIC_BYTES, LAUNCHER_DESCRIPTOR_LAYOUT_VERSION, 0, 0, 0, 0, 0, 0, 0, 0, {0}, 0, 0, 0, 0, 0, 0}
