// Completing the prebuilt launcher, in steps: the prebuilt image and its
// descriptor checked, the sections that are rewritten found, the resources
// completed, the payload section, the resource section and the relocations
// placed after the kept sections, then the headers, the descriptor and the
// checksum written. Field offsets are pe_format's.
#include "tools/pack/image/pe_writer.h"

#include <algorithm>
#include <cstring>

#include "payload/descriptor.h"
#include "payload/index_checksum.h"
#include "tools/pack/image/descriptor_search.h"

using namespace image_layout;

namespace {

// Called by check_settings for each text before lay_out_payload stores it. The descriptor records
// a text's length without its NUL, so a NUL inside the text would make the length and the
// terminator disagree.
void check_text(const std::u16string &text, const char *what)
{
    if (text.find(u'\0') != std::u16string::npos)
        throw image_error(std::string("the ") + what + " holds a NUL character");
    // The limit is inclusive and counts UTF-16 units, not characters: a character outside the
    // basic plane takes two. An empty text passes.
    if (text.size() > max_launcher_text_units)
        throw image_error(std::string("the ") + what + " has " + std::to_string(text.size()) +
                          " UTF-16 units, more than the launcher's " + std::to_string(max_launcher_text_units));
}

// Writes one header of the new section table; write_headers calls it for the added sections only,
// as the kept ones keep their headers.
void write_section_header(uint8_t *at, const pe_section &s)
{
    using sh = pe_format::section_header;
    // Clearing first leaves the relocation and line number fields, which are not set below, at
    // zero and pads a short name with NULs.
    memset(at, 0, sizeof(sh));
    // A name that fills the field has no terminator, and a longer one is cut to the field's size.
    memcpy(at + offsetof(sh, name), s.name.data(), std::min<size_t>(s.name.size(), sizeof(sh::name)));
    store_le(at + offsetof(sh, virtual_size), s.virtual_size, 4);
    store_le(at + offsetof(sh, virtual_address), s.virtual_address, 4);
    store_le(at + offsetof(sh, size_of_raw_data), s.raw_size, 4);
    store_le(at + offsetof(sh, pointer_to_raw_data), s.raw_offset, 4);
    store_le(at + offsetof(sh, characteristics), s.characteristics, 4);
}

// Gives faults of the prebuilt image one common prefix, so that they read differently from faults
// in the settings, which throw image_error directly. It never returns, so the code after a call
// may rely on the condition it tested.
[[noreturn]] void refuse_prebuilt(const std::string &reason)
{
    throw image_error("the prebuilt launcher image is refused: " + reason);
}

// The prebuilt image's layout, when it is a program the writer can
// complete.
pe_layout checked_prebuilt(const std::vector<uint8_t> &prebuilt)
{
    pe_layout in;
    // With false, a signed prebuilt image is refused too: the added sections go where its
    // certificate table would lie, and completion changes bytes that a signature covers.
    try {
        in = validate_image(prebuilt.data(), prebuilt.size(), false);
    } catch (const image_error &e) {
        refuse_prebuilt(e.what());
    }
    if (!(in.characteristics & pe_format::file_executable_image) ||
        (in.characteristics & pe_format::file_dll))
        refuse_prebuilt("it is not a Windows program (a DLL, or not marked executable)");
    // With both at 0x1000, for example, a section starts on a page boundary in the file as well as
    // in memory. The common pair of 0x200 and 0x1000 is refused.
    if (in.file_alignment != in.section_alignment)
        refuse_prebuilt("file alignment " + hex(in.file_alignment) + " differs from the section alignment " +
                        hex(in.section_alignment) + ", so the loader would copy the payload instead of mapping it");
    // At least six entries are needed, because write_headers stores to entries 2 and 5 without
    // looking at the count again. With fewer, those stores would land in the section table.
    if (in.directories.size() <= dir_base_relocation)
        refuse_prebuilt("it has only " + std::to_string(in.directories.size()) + " data directories");
    return in;
}

// The descriptor: exactly one, of this layout version, not filled in yet.
descriptor_place prebuilt_descriptor(const std::vector<uint8_t> &prebuilt, const pe_layout &in)
{
    std::vector<descriptor_place> places = find_descriptors(prebuilt.data(), in, false);
    if (places.empty())
        refuse_prebuilt("no launcher descriptor in its read-only data");
    // With two matches nothing tells which one the launcher reads, so neither is picked.
    if (places.size() > 1)
        refuse_prebuilt("the launcher descriptor's magic occurs " + std::to_string(places.size()) + " times");
    const descriptor_place descriptor = places.front();
    byte_reader r(prebuilt);
    const uint32_t layout_version =
        r.u32(descriptor.offset + offsetof(launcher_descriptor, layout_version), "the launcher descriptor");
    if (layout_version != LAUNCHER_DESCRIPTOR_LAYOUT_VERSION)
        refuse_prebuilt("its launcher descriptor has layout version " + std::to_string(layout_version) +
                        "; this packer writes version " + std::to_string(LAUNCHER_DESCRIPTOR_LAYOUT_VERSION));
    // Everything from block_rva to the end must still be zero. This keeps an image from being
    // completed twice, and fill_descriptor relies on it: it skips the cache spec and digest fields
    // when the settings have none, and they then keep the zero found here.
    for (size_t i = offsetof(launcher_descriptor, block_rva); i < sizeof(launcher_descriptor); i++)
        if (prebuilt[descriptor.offset + i] != 0)
            refuse_prebuilt("it is already completed (its launcher descriptor is filled in)");
    return descriptor;
}

// The sections rebuilt here: the resource section and the base
// relocations, as far as they are the last sections. The data in them
// refers to no address of its own section, so they can move; every other
// section keeps its address and its bytes.
struct rewritten_sections {
    // Also the index of the first rewritten section, and so of the first header that write_headers
    // replaces.
    size_t kept = 0; // the sections before them
    // These point into the sections of the pe_layout given to find_rewritten, so that layout must
    // outlive them unchanged. Null when the image has no such section at its end.
    const pe_section *resources = nullptr, *relocations = nullptr;
};

// Walks back from the last section while each one starts with the resource or the relocation
// directory. For .text, .rdata, .data, .rsrc, .reloc, kept goes from 5 to 3; the order of the last
// two does not matter.
rewritten_sections find_rewritten(const pe_layout &in, const descriptor_place &descriptor)
{
    // Decided by the directory's start alone, not by the section's name. The size test keeps an
    // absent directory from matching.
    auto holds_only = [&](const pe_section &s, size_t directory) {
        const pe_directory d = in.directory(directory);
        return d.size != 0 && d.rva == s.virtual_address;
    };
    rewritten_sections out;
    size_t &kept = out.kept;
    kept = in.sections.size();
    while (kept > 0 && (holds_only(in.sections[kept - 1], dir_resource) ||
                        holds_only(in.sections[kept - 1], dir_base_relocation)))
        kept--;
    // fill_descriptor writes at the descriptor's old file offset, so its section must not move.
    // The test also guarantees at least one kept section, since with kept at 0 every index is
    // refused; place_sections needs that for its last kept section.
    if (descriptor.section >= kept)
        refuse_prebuilt("its launcher descriptor lies in a section that holds resources or relocations");
    // A section taken by the walk that does not start with the resources must start with the
    // relocations, so no second test is needed.
    for (size_t i = kept; i < in.sections.size(); i++)
        (holds_only(in.sections[i], dir_resource) ? out.resources : out.relocations) = &in.sections[i];
    // Only resources have to be movable, because they are rebuilt. Relocations that lie elsewhere
    // simply stay in their kept section, and their directory entry stays as it was.
    if (in.directory(dir_resource).size != 0 && !out.resources)
        refuse_prebuilt("its resources do not lie in a section of their own at the end of the image");
    // The other directories keep their addresses in the finished image, so one pointing into a
    // section that moves would end up pointing at something else.
    for (size_t i = 0; i < in.directories.size(); i++) {
        const pe_directory d = in.directories[i];
        // The security entry is skipped because its rva field is a file offset, which section_at
        // would misread as an address.
        if (i == dir_resource || i == dir_base_relocation || i == dir_security || d.size == 0)
            continue;
        const pe_section *s = in.section_at(d.rva, d.size);
        // The pointer's distance from the start of the vector is the section's index.
        if (s && static_cast<size_t>(s - in.sections.data()) >= kept)
            refuse_prebuilt(std::string("its ") + directory_name(i) + " directory lies in " + s->name +
                            ", a section that is rewritten");
    }
    return out;
}

// The prebuilt image's resources that stay: all but the version resource
// and what the settings replace, its manifest with the level set.
std::vector<resource_entry> kept_resources(const std::vector<uint8_t> &prebuilt, const pe_layout &in,
                                           const pe_section &section, const launcher_settings &settings)
{
    std::vector<resource_entry> old, kept;
    try {
        // The raw size includes the padding to the file alignment, and the virtual size may reach
        // past what the file holds, so the smaller one bounds the data: virtual 0x4E8 and raw
        // 0x1000 give 0x4E8 bytes. The section's address is passed along because resource data
        // entries hold RVAs, not offsets.
        old = read_resource_section(prebuilt.data() + section.raw_offset,
                                    std::min<uint32_t>(section.raw_size, section.virtual_size), section.virtual_address,
                                    in.directory(dir_resource).rva);
    } catch (const image_error &e) {
        refuse_prebuilt(std::string("its resource section is damaged: ") + e.what());
    }
    for (resource_entry &e : old) {
        // The version resource is dropped in every case, since completed_resources always adds
        // one. Icon images and icon groups go together, as a group refers to its images by id. A
        // given manifest displaces all manifests, whatever their id or language.
        bool replaced = e.type == rt_version || (settings.icon && (e.type == rt_icon || e.type == rt_group_icon)) ||
                        (settings.manifest && e.type == rt_manifest);
        if (replaced)
            continue;
        // Reached only when the settings give no manifest. The execution level is thus set in the
        // prebuilt image's own manifest, while a given manifest is stored exactly as it came,
        // without regard to settings.level.
        if (e.type == rt_manifest && e.id == manifest_resource_id) {
            std::optional<std::vector<uint8_t>> levelled = with_execution_level(e.data, settings.level);
            if (!levelled)
                refuse_prebuilt("its manifest has no requestedExecutionLevel element with a level attribute");
            e.data = std::move(*levelled);
        }
        kept.push_back(std::move(e));
    }
    return kept;
}

// The kept resources with the manifest given, the version resource and the
// icon added.
std::vector<resource_entry> completed_resources(std::vector<resource_entry> resources,
                                                const launcher_settings &settings)
{
    // kept_resources has already dropped the old manifests in this case, so the new one meets no
    // duplicate.
    if (settings.manifest) {
        if (settings.manifest->empty())
            throw image_error("the manifest given is empty");
        resources.push_back({rt_manifest, manifest_resource_id, language_en_us, *settings.manifest});
    }
    // Tested after the given manifest is added, so either source satisfies it. A prebuilt image
    // without a resource section therefore needs a manifest in the settings.
    if (std::none_of(resources.begin(), resources.end(), [](const resource_entry &e) {
            return e.type == rt_manifest && e.id == manifest_resource_id;
        }))
        refuse_prebuilt("it holds no manifest, and none was given");
    resources.push_back({rt_version, version_resource_id, settings.version_resource.language,
                         build_version_info(settings.version_resource)});
    if (settings.icon) {
        std::vector<resource_entry> icon;
        try {
            // The icon takes the language of the version resource. The catch below names the icon
            // as the cause, so that a bad icon file is not blamed on the prebuilt image.
            icon = icon_resources(*settings.icon, 1, settings.version_resource.language);
        } catch (const image_error &e) {
            throw image_error(std::string("the icon is refused: ") + e.what());
        }
        resources.insert(resources.end(), icon.begin(), icon.end());
    }
    return resources;
}

// Has to run before lay_out_payload, which takes the sizes and texts as they are.
void check_settings(const launcher_settings &settings, size_t block_size)
{
    if (settings.subsystem != subsystem_windows_gui && settings.subsystem != subsystem_windows_console)
        throw image_error("subsystem " + std::to_string(settings.subsystem) +
                          " is neither the Windows GUI (2) nor the console subsystem (3)");
    check_text(settings.target_spec, "target path spec");
    check_text(settings.product, "product name");
    check_text(settings.version, "version text");
    // An empty cache spec means that there is none: no text is stored and its descriptor fields
    // stay 0.
    if (!settings.cache_spec.empty())
        check_text(settings.cache_spec, "cache path spec");
    // An empty table passes and means no digests; 24 bytes pass, 20 do not.
    if (settings.entry_digests.size() % 8 != 0)
        throw image_error("the entry digest table's size is not a multiple of 8 bytes");
    if (block_size == 0)
        throw image_error("the payload block is empty");
}

// The payload section: the block at its start, on a page of its own, so
// that the loader maps it straight from the file; then the texts, each
// with its NUL. Offsets count from the section's start.
struct payload_contents {
    // A block of 13 bytes gives 16; assemble fills the 3 bytes between with zeros.
    uint64_t block_end = 0; // the block's size, 8-byte aligned
    // All count from the start of the section, so block_end is subtracted to index texts. The
    // block occupies offset 0, so a 0 in cache_spec_at or digests_at can only mean absent.
    uint64_t target_spec_at = 0, product_at = 0, version_at = 0, cache_spec_at = 0, digests_at = 0;
    // Everything after block_end, the digest table included. The block itself is not held here.
    std::vector<uint8_t> texts;
    uint64_t size() const { return block_end + texts.size(); }
};

// Offsets are taken just before each text is appended. With a 13-byte block and the texts "ab",
// "c" and "1", block_end is 16, the target spec lies at 16 (6 bytes with its NUL), the product at
// 22, the version at 26, and the texts end at 30. A digest table then starts at 32.
payload_contents lay_out_payload(const launcher_settings &settings, size_t block_size)
{
    payload_contents p;
    p.block_end = align_up(block_size, 8);
    byte_writer texts;
    p.target_spec_at = p.block_end + texts.size();
    texts.text(settings.target_spec);
    p.product_at = p.block_end + texts.size();
    texts.text(settings.product);
    p.version_at = p.block_end + texts.size();
    texts.text(settings.version);
    if (!settings.cache_spec.empty()) {
        p.cache_spec_at = p.block_end + texts.size();
        texts.text(settings.cache_spec);
    }
    // The digest table is appended to the vector afterwards, so the writer's bytes are taken out
    // first.
    p.texts = texts.take();
    if (!settings.entry_digests.empty()) {
        // 8-byte aligned, as the launcher reads each digest.
        p.texts.resize(align_up(static_cast<size_t>(p.block_end + p.texts.size()), 8) - p.block_end, 0);
        p.digests_at = p.block_end + p.texts.size();
        p.texts.insert(p.texts.end(), settings.entry_digests.begin(), settings.entry_digests.end());
    }
    return p;
}

// The sections after the kept ones, each placed where the one before it
// ends in memory and in the file.
struct added_sections {
    // At least SizeOfHeaders, even when no kept section has data in the file.
    uint64_t kept_raw_end = 0; // the end of the kept sections' data
    pe_section payload, resources;
    // Empty when the relocations stay in a kept section or the image has none.
    std::optional<pe_section> relocations;
    std::vector<uint8_t> resource_bytes;
    // The prebuilt image's entry, with its address changed only if the relocations move.
    pe_directory relocation_directory;
    uint64_t image_end = 0; // SizeOfImage
    // The order is that of placement, which write_headers needs: the loader wants section
    // addresses ascending in the table. assemble writes the data in the same order.
    std::vector<pe_section> list() const
    {
        std::vector<pe_section> out = {payload, resources};
        if (relocations)
            out.push_back(*relocations);
        return out;
    }
};

// Keeps one position in memory and one in the file, and moves both past each section it places.
// Calls must therefore come in the order of the section table. It holds a reference to the layout,
// which must outlive it.
class section_placer {
public:
    section_placer(const pe_layout &in, uint64_t next_va, uint64_t next_raw)
        : in_(in), next_va_(next_va), next_raw_(next_raw) {}
    pe_section place(const std::string &name, uint64_t virtual_size, uint64_t raw_size, uint32_t characteristics)
    {
        pe_section s;
        s.name = name;
        s.virtual_size = to_u32(virtual_size, "the section " + name);
        s.virtual_address = to_u32(next_va_, "the section " + name);
        // The file size is rounded up while the virtual size stays exact. With both alignments
        // 0x1000, 0x2345 bytes placed at 0x8000 get a raw size of 0x3000, and the next section
        // starts at 0xB000.
        s.raw_size = to_u32(align_up(raw_size, in_.file_alignment), "the section " + name);
        s.raw_offset = to_u32(next_raw_, "the section " + name);
        s.characteristics = characteristics;
        next_va_ = align_up(static_cast<size_t>(next_va_ + virtual_size), in_.section_alignment);
        next_raw_ += s.raw_size;
        // Tests the last address in use rather than the one after it.
        to_u32(next_va_ - 1, "the image's end");
        to_u32(next_raw_, "the file's end");
        return s;
    }
    uint64_t next_va() const { return next_va_; }

private:
    const pe_layout &in_;
    uint64_t next_va_, next_raw_;
};

added_sections place_sections(const pe_layout &in, const rewritten_sections &rewritten, uint64_t payload_bytes,
                              std::vector<resource_entry> resources)
{
    added_sections out;
    const pe_section &last_kept = in.sections[rewritten.kept - 1];
    // Sections without file data are passed over, since their raw offset says nothing about where
    // data ends. The others ascend in the file, as validate_image checked, so the last one met
    // gives the end.
    out.kept_raw_end = in.size_of_headers;
    for (size_t i = 0; i < rewritten.kept; i++)
        if (in.sections[i].raw_size != 0)
            out.kept_raw_end = static_cast<uint64_t>(in.sections[i].raw_offset) + in.sections[i].raw_size;
    // Memory continues at the next section boundary: a last kept section at 0x5000 with an extent
    // of 0x1234 puts the payload at 0x7000.
    section_placer placer(
        in, align_up(static_cast<size_t>(last_kept.virtual_address + virtual_extent(last_kept)), in.section_alignment),
        out.kept_raw_end);
    // Neither writable nor executable: the payload is mapped as plain data.
    out.payload = placer.place(payload_section_name, payload_bytes, payload_bytes, scn_cnt_initialized_data | scn_mem_read);
    // The resource section holds RVAs of its own data, so its address must be known before its
    // bytes are built, and its size only afterwards. No section may be placed between this line
    // and the one that places .rsrc, or the address would no longer hold.
    const uint32_t resources_rva = to_u32(placer.next_va(), "the resource section");
    out.resource_bytes = build_resource_section(std::move(resources), resources_rva);
    // Read-only: nothing writes to resources (the linker marks them writable).
    out.resources = placer.place(".rsrc", out.resource_bytes.size(), out.resource_bytes.size(),
                                 scn_cnt_initialized_data | scn_mem_read);
    out.relocation_directory = in.directory(dir_base_relocation);
    // The relocation bytes need no change: they name pages in the kept sections, which do not
    // move. Only the directory's address follows the section, keeping its distance from the
    // section's start.
    if (const pe_section *old = rewritten.relocations) {
        out.relocations = placer.place(old->name, virtual_extent(*old), old->raw_size, old->characteristics);
        out.relocation_directory.rva =
            out.relocations->virtual_address + (out.relocation_directory.rva - old->virtual_address);
    }
    // Already a multiple of the section alignment, as the loader requires of SizeOfImage.
    out.image_end = placer.next_va();
    return out;
}

// Room for the section headers: up to SizeOfHeaders, over bytes that hold
// nothing else.
void check_header_room(const std::vector<uint8_t> &prebuilt, const pe_layout &in, size_t new_count)
{
    // The table always grows: five sections ending in .rsrc and .reloc become three kept and three
    // added, so one more header must fit.
    const size_t old_table_end = in.section_header(in.sections.size());
    const size_t new_table_end = in.section_header(new_count);
    // The order of the tests matters: the scan runs only once the new table is known to end inside
    // the headers, and so inside the file. Non-zero bytes there are some other data that the new
    // headers would overwrite.
    if (new_count > max_sections || new_table_end > in.size_of_headers ||
        std::any_of(prebuilt.begin() + static_cast<std::ptrdiff_t>(old_table_end),
                    prebuilt.begin() + static_cast<std::ptrdiff_t>(std::max(old_table_end, new_table_end)),
                    [](uint8_t b) { return b != 0; }))
        refuse_prebuilt("no room for " + std::to_string(new_count) + " section headers in its headers");
}

// The image as head, block, tail; the block is not copied. The head is the
// prebuilt image up to the kept sections' end, padded to the payload.
launcher_parts assemble(const std::vector<uint8_t> &prebuilt, const rewritten_sections &rewritten,
                        const added_sections &added, const payload_contents &payload, size_t block_size)
{
    launcher_parts parts;
    std::vector<uint8_t> &head = parts.head, &tail = parts.tail;
    // The old resource and relocation sections fall away here; the relocations are copied again
    // into the tail.
    head.assign(prebuilt.begin(), prebuilt.begin() + static_cast<std::ptrdiff_t>(added.kept_raw_end));
    head.resize(added.payload.raw_offset, 0);
    // The file offset of the tail's first byte. A 13-byte block at 0x7000 makes it 0x700D, and
    // padding to block_end at 0x7010 adds three zeros.
    const uint64_t tail_start = static_cast<uint64_t>(added.payload.raw_offset) + block_size;
    // Takes file offsets and must be called with ascending ones, since a smaller offset would cut
    // off bytes already written.
    auto pad_tail_to = [&](uint64_t file_offset) { tail.resize(static_cast<size_t>(file_offset - tail_start), 0); };
    pad_tail_to(added.payload.raw_offset + payload.block_end);
    tail.insert(tail.end(), payload.texts.begin(), payload.texts.end());
    pad_tail_to(static_cast<uint64_t>(added.payload.raw_offset) + added.payload.raw_size);
    tail.insert(tail.end(), added.resource_bytes.begin(), added.resource_bytes.end());
    pad_tail_to(static_cast<uint64_t>(added.resources.raw_offset) + added.resources.raw_size);
    // The raw size is already a multiple of the file alignment, so the copy ends exactly at the
    // section's end and needs no padding.
    if (const pe_section *old = rewritten.relocations) {
        const uint8_t *from = prebuilt.data() + old->raw_offset;
        tail.insert(tail.end(), from, from + old->raw_size);
    }
    return parts;
}

// The section table, the file and optional header fields that change, and
// the resource and relocation directories.
void write_headers(uint8_t *h, const pe_layout &in, size_t kept, const added_sections &added, uint16_t subsystem)
{
    using opt = pe_format::optional_header_pe32_plus;
    using dd = pe_format::data_directory;
    const std::vector<pe_section> sections = added.list();
    const size_t new_count = kept + sections.size();
    const size_t table_end = std::max(in.section_header(in.sections.size()), in.section_header(new_count));
    // Clears from the first rewritten header to the end of the longer table, so that nothing of
    // the old headers remains. check_header_room must have passed first, because this writes past
    // the old table.
    memset(h + in.section_header(kept), 0, table_end - in.section_header(kept));
    for (size_t i = 0; i < sections.size(); i++)
        write_section_header(h + in.section_header(kept + i), sections[i]);
    // The COFF file header lies directly before the optional header.
    const size_t coff_header = in.optional_header - sizeof(pe_format::file_header);
    store_le(h + coff_header + offsetof(pe_format::file_header, number_of_sections), new_count, 2);
    // Summed afresh from the kept and the added sections, because the old total counts sections
    // that were replaced.
    uint64_t initialized = 0;
    for (size_t i = 0; i < kept; i++)
        if (in.sections[i].characteristics & scn_cnt_initialized_data)
            initialized += in.sections[i].raw_size;
    for (const pe_section &s : sections)
        if (s.characteristics & scn_cnt_initialized_data)
            initialized += s.raw_size;
    const size_t o = in.optional_header;
    store_le(h + o + offsetof(opt, size_of_initialized_data), to_u32(initialized, "SizeOfInitializedData"), 4);
    store_le(h + o + offsetof(opt, size_of_image), to_u32(added.image_end, "SizeOfImage"), 4);
    store_le(h + o + offsetof(opt, subsystem), subsystem, 2);
    store_le(h + in.directory_field(dir_resource) + offsetof(dd, virtual_address), added.resources.virtual_address, 4);
    // The exact size of the resources, without the padding that the section has in the file.
    store_le(h + in.directory_field(dir_resource) + offsetof(dd, size), added.resource_bytes.size(), 4);
    store_le(h + in.directory_field(dir_base_relocation) + offsetof(dd, virtual_address), added.relocation_directory.rva, 4);
    store_le(h + in.directory_field(dir_base_relocation) + offsetof(dd, size), added.relocation_directory.size, 4);
}

// The descriptor, in the kept read-only data: where the block, the texts
// and the digest table lie, and the checksum of the descriptor, the texts,
// the digest table and the block's index.
void fill_descriptor(uint8_t *d, uint32_t payload_rva, const payload_contents &payload,
                     const launcher_settings &settings, const uint8_t *block, size_t block_size)
{
    // The block starts the payload section, so its address is the section's own; the others add
    // their offset. With the section at 0x8000, a target spec at offset 16 gets 0x8010. Lengths
    // are in UTF-16 units, without the NUL.
    store_le(d + offsetof(launcher_descriptor, block_rva), payload_rva, 4);
    store_le(d + offsetof(launcher_descriptor, block_size), block_size, 8);
    store_le(d + offsetof(launcher_descriptor, target_spec_rva), payload_rva + payload.target_spec_at, 4);
    store_le(d + offsetof(launcher_descriptor, target_spec_units), settings.target_spec.size(), 4);
    store_le(d + offsetof(launcher_descriptor, product_rva), payload_rva + payload.product_at, 4);
    store_le(d + offsetof(launcher_descriptor, product_units), settings.product.size(), 4);
    store_le(d + offsetof(launcher_descriptor, version_rva), payload_rva + payload.version_at, 4);
    store_le(d + offsetof(launcher_descriptor, version_units), settings.version.size(), 4);
    store_le(d + offsetof(launcher_descriptor, options), settings.options, 4);
    // Without a cache spec both fields keep the zeros that prebuilt_descriptor insisted on; the
    // digest fields below work the same way.
    if (!settings.cache_spec.empty()) {
        store_le(d + offsetof(launcher_descriptor, cache_spec_rva), payload_rva + payload.cache_spec_at, 4);
        store_le(d + offsetof(launcher_descriptor, cache_spec_units), settings.cache_spec.size(), 4);
    }
    if (!settings.entry_digests.empty()) {
        store_le(d + offsetof(launcher_descriptor, entry_digests_rva), payload_rva + payload.digests_at, 4);
        store_le(d + offsetof(launcher_descriptor, entry_digests_size), settings.entry_digests.size(), 4);
    }
    // Last: it covers every other field, and the cache spec and the digest
    // table as the launcher finds them through the fields just written.
    auto text_at = [&](uint64_t at) { return payload.texts.data() + (at - payload.block_end); };
    // Starts out all null, so an absent cache spec or digest table stays a null pointer. The
    // pointers borrow from payload and block and are used only for the call below.
    descriptor_covered_bytes covered = {};
    covered.target_spec = text_at(payload.target_spec_at);
    covered.product = text_at(payload.product_at);
    covered.version = text_at(payload.version_at);
    if (!settings.cache_spec.empty())
        covered.cache_spec = text_at(payload.cache_spec_at);
    if (!settings.entry_digests.empty())
        covered.entry_digests = text_at(payload.digests_at);
    covered.block = block;
    launcher_descriptor_checksum(d, &covered, d + offsetof(launcher_descriptor, index_checksum));
}

} // namespace

// Checks the prebuilt image and the settings, fixes all positions, and only then writes bytes. The
// result leaves out the block: the file is head, block and tail in that order, and the caller
// supplies the same block when writing it.
launcher_parts complete_launcher_parts(const std::vector<uint8_t> &prebuilt, const launcher_settings &settings,
                                      const uint8_t *block, size_t block_size)
{
    const pe_layout in = checked_prebuilt(prebuilt);
    const descriptor_place descriptor = prebuilt_descriptor(prebuilt, in);
    const rewritten_sections rewritten = find_rewritten(in, descriptor);
    std::vector<resource_entry> resources;
    // Without a resource section the list starts empty, and the new section is made from the
    // settings alone.
    if (rewritten.resources)
        resources = kept_resources(prebuilt, in, *rewritten.resources, settings);
    resources = completed_resources(std::move(resources), settings);
    check_settings(settings, block_size);

    const payload_contents payload = lay_out_payload(settings, block_size);
    const added_sections added = place_sections(in, rewritten, payload.size(), std::move(resources));
    check_header_room(prebuilt, in, rewritten.kept + added.list().size());
    launcher_parts parts = assemble(prebuilt, rewritten, added, payload, block_size);
    // The head ends where the payload section starts, so this is the size of the whole file.
    const uint64_t image_size = static_cast<uint64_t>(added.payload.raw_offset) + block_size + parts.tail.size();

    // Points into the head's buffer, so the head must not be resized from here on.
    uint8_t *h = parts.head.data();
    write_headers(h, in, rewritten.kept, added, settings.subsystem);
    fill_descriptor(h + descriptor.offset, added.payload.virtual_address, payload, settings, block, block_size);
    // This form of pe_checksum does not skip the field, so the prebuilt image's old value must be
    // cleared or it would enter the sum. The headers and the descriptor must be final by now,
    // since any later change would make the checksum wrong.
    store_le(h + in.checksum_field(), 0, 4);
    store_le(h + in.checksum_field(),
             pe_checksum({{parts.head.data(), parts.head.size()}, {block, block_size}, {parts.tail.data(), parts.tail.size()}}),
             4);

    try {
        // Only the head is at hand as bytes, which is enough for the headers; the full size is
        // passed so that section ends are checked against the real file. With no certificate table
        // allowed, the file must end exactly with the last section's data.
        validate_layout(parts.head.data(), parts.head.size(), image_size, false);
    } catch (const image_error &e) {
        throw image_error(std::string("the completed image breaks a loader rule: ") + e.what());
    }
    return parts;
}

// The same result as one buffer, for callers that can afford a copy of the block.
std::vector<uint8_t> complete_launcher(const std::vector<uint8_t> &prebuilt, const launcher_settings &settings,
                                       const std::vector<uint8_t> &block)
{
    launcher_parts parts = complete_launcher_parts(prebuilt, settings, block.data(), block.size());
    // Takes over the head's buffer, so only the block and the tail are copied behind it, unless
    // the reserve has to move the head to a larger one.
    std::vector<uint8_t> out = std::move(parts.head);
    out.reserve(out.size() + block.size() + parts.tail.size());
    out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), parts.tail.begin(), parts.tail.end());
    return out;
}
