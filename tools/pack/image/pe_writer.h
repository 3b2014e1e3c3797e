// Completing the prebuilt launcher image for one application, with no
// compiler or linker: the payload block and the build-time texts go into a
// read-only section of their own, the descriptor is filled in, the resource
// section is written anew, and the headers and the checksum are set. Also
// the reader that finds all this again in a finished launcher, signed or
// not. Portable: bytes in, bytes out, no platform calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "payload/format.h"
#include "tools/pack/image/image_bytes.h"
#include "tools/pack/image/manifest_level.h"
#include "tools/pack/image/pe_layout.h"
#include "tools/pack/image/resource_tree.h"

// ---------------------------------------------------------------------------
// Completing the prebuilt launcher.

// The name of the section that holds the payload block and the texts.
constexpr char payload_section_name[] = ".payload";

// The launcher reads its texts into its path buffers, the NUL included; a
// longer text could never be used whole.
constexpr size_t max_launcher_text_units = PAYLOAD_FULL_PATH_MAX_TEXT_UNITS;

// The optional header's Subsystem: the launcher opens no window, but a
// GUI program gets no console of its own when started from Explorer.
constexpr uint16_t subsystem_windows_gui = pe_format::subsystem_windows_gui;
constexpr uint16_t subsystem_windows_console = pe_format::subsystem_windows_console;

struct launcher_settings {
    // The descriptor's texts (UTF-16, no NUL inside).
    std::u16string target_spec, product, version;
    // subsystem_windows_gui or subsystem_windows_console.
    uint16_t subsystem = subsystem_windows_gui;
    // Written into the level attribute of the prebuilt image's manifest; a
    // manifest given below is taken as it is and states its own level.
    execution_level level = execution_level::require_administrator;
    // The version resource (always written; empty texts are left out).
    version_fields version_resource;
    // An .ico file's bytes; its images replace any icon of the prebuilt image.
    std::optional<std::vector<uint8_t>> icon;
    // A manifest to use instead of the one the prebuilt image carries.
    std::optional<std::vector<uint8_t>> manifest;
    // launcher_option bits (payload/descriptor.h) for the descriptor.
    uint32_t options = 0;
    // With LAUNCHER_OPTION_CACHE: the cache's path spec, and one digest per
    // payload entry (payload/entry_digests.h); both left out when empty.
    std::u16string cache_spec;
    std::vector<uint8_t> entry_digests;
};

// The prebuilt image completed with block and settings: the same bytes for
// the same inputs. The prebuilt image's sections keep their addresses and
// their bytes, except the descriptor, which now points at the block and the
// texts; they are followed by a new read-only section `.payload` that holds
// the block (at its start, page-aligned in the file and in memory) and the
// texts, then by the resource section written anew and the base
// relocations. The prebuilt resource section is dropped, so it must be the
// last section but for the base relocations, which move. The resources are
// the prebuilt image's with the version resource replaced, the icon
// replaced when one is given and the manifest when one is given (else the
// prebuilt manifest with the level set). The subsystem is set. A prebuilt
// image that is damaged, foreign, signed, already completed, without a
// unique descriptor or without a manifest (and none given), or whose
// manifest requests no execution level, throws image_error with one line;
// so do unusable settings.
std::vector<uint8_t> complete_launcher(const std::vector<uint8_t> &prebuilt, const launcher_settings &settings,
                                       const std::vector<uint8_t> &block);

// The same image in three parts, so that a packer writes the block from
// where it lies, with no copy: head (the headers and the prebuilt image's
// kept sections, up to the block), the block_size bytes at block, then tail
// (the texts, the resource section, the base relocations).
struct launcher_parts {
    std::vector<uint8_t> head, tail;
};
launcher_parts complete_launcher_parts(const std::vector<uint8_t> &prebuilt, const launcher_settings &settings,
                                      const uint8_t *block, size_t block_size);

// ---------------------------------------------------------------------------
// Reading a finished launcher.

struct finished_launcher {
    pe_layout layout;
    size_t descriptor_offset = 0;   // file offset of the descriptor
    uint32_t block_rva = 0;
    uint64_t block_offset = 0;      // file offset of the payload block
    uint64_t block_size = 0;
    std::string block_section;      // name of the section that holds it
    std::u16string target_spec, product, version;
    std::array<uint8_t, 32> index_checksum{};
    uint32_t options = 0;           // launcher_option bits (payload/descriptor.h)
    std::u16string cache_spec;      // empty without one
    std::vector<uint8_t> entry_digests;
    bool is_signed = false;         // it carries a certificate table
};

// Finds the descriptor (the first one, in section order, in read-only
// data) and through it the payload block and the texts, checking that each
// lies in a read-only section and inside the file. Data appended after the
// image, or after its signature, is taken and counted
// (layout.appended_bytes): the loader never maps it, so the launcher runs.
// Throws image_error when the bytes are not a finished launcher: a prebuilt
// image among them.
finished_launcher read_finished_launcher(const uint8_t *bytes, size_t size);

// Whether bytes are a launcher that this packer made: a Windows image that
// read_finished_launcher takes, its descriptor pointing at a payload block
// in its read-only data. The prebuilt image (no block yet) and any other
// program or library are not.
bool is_finished_launcher(const uint8_t *bytes, size_t size);
