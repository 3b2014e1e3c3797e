// A program's subsystem from its header and its requested execution level
// from the manifest that Windows reads when it creates the process
// (RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID, any language; else the
// manifest file beside it).
#include "tools/pack/image/program_settings.h"

#include <algorithm>
#include <string>

#include "tools/pack/host/text_utf.h"
#include "tools/pack/image/image_bytes.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/image/pe_layout.h"
#include "tools/pack/image/resource_tree.h"

namespace {

std::optional<std::vector<uint8_t>> manifest_of(const std::vector<unsigned char> &bytes, const pe_image &image)
{
    const auto [rva, size] = image.directory(dir_resource);
    if (rva == 0 || size == 0)
        return std::nullopt;
    for (const pe_image::section &s : image.sections()) {
        // The bytes of the section that the file holds; the rest of its
        // virtual extent is zeros, which hold no resource.
        const uint32_t in_file = s.virtual_size == 0 ? s.raw_size : std::min(s.raw_size, s.virtual_size);
        if (rva >= s.virtual_address && rva - s.virtual_address < in_file)
            return find_resource(bytes.data() + s.raw_offset, in_file, s.virtual_address, rva, rt_manifest,
                                 manifest_resource_id);
    }
    throw image_error("the resource directory lies outside the file's sections");
}

// The manifest as UTF-8, which the level's reader takes: a manifest saved
// as UTF-16 (little-endian, with its byte order mark) is converted.
std::vector<uint8_t> as_utf8(const std::vector<uint8_t> &manifest)
{
    if (manifest.size() < 2 || manifest[0] != 0xFF || manifest[1] != 0xFE)
        return manifest;
    std::u16string units;
    for (size_t at = 2; at + 1 < manifest.size(); at += 2)
        units.push_back(static_cast<char16_t>(manifest[at] | manifest[at + 1] << 8));
    const std::string text = utf16_to_utf8(units);
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

program_run_settings read_program_run_settings(const std::vector<unsigned char> &bytes,
                                               const std::optional<std::vector<unsigned char>> &manifest_file)
{
    const pe_image image(bytes);
    program_run_settings settings;
    settings.subsystem = image.subsystem();
    std::optional<std::vector<uint8_t>> manifest = manifest_of(bytes, image);
    settings.manifest = manifest ? manifest_source::resource : manifest_source::none;
    // Windows reads the file beside a program only when the program embeds
    // no manifest of its own.
    if (!manifest && manifest_file) {
        manifest = manifest_file;
        settings.manifest = manifest_source::file;
    }
    if (!manifest)
        return settings;
    manifest = as_utf8(*manifest);
    const std::optional<level_attribute> attribute = find_level_attribute(*manifest);
    if (!attribute)
        return settings;
    const std::string text(manifest->begin() + static_cast<std::ptrdiff_t>(attribute->begin),
                           manifest->begin() + static_cast<std::ptrdiff_t>(attribute->end));
    settings.level = execution_level_named(text);
    if (settings.level)
        return settings;
    // Shown on one line, and not at any length.
    std::string shown = text.substr(0, 40);
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    throw image_error("its manifest requests the execution level '" + shown +
                      "', which Windows does not know (it knows asInvoker, highestAvailable and requireAdministrator)");
}
