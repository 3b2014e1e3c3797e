// Completed images on the host: the layout as objdump reads it, the
// checksum against the linker's, what stays as the prebuilt image had it,
// reproducibility, the reader of finished launchers, and the refusals of
// damaged or foreign prebuilt images and of unusable settings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "payload/index_checksum.h"
#include "pe_support.h"
#include "tests/support/blocks.h"
#include "tests/support/files.h"
#include "tests/support/locations.h"
#include "tests/support/packing.h"
#include "tests/support/processes.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"
#include "tests/support/wine.h"
#include "tools/pack/host/text_utf.h"
#include "payload/descriptor.h"
#include "payload/index_checksum.h"

namespace {

namespace fs = std::filesystem;
using pe_test::bytes;
using pe_test::get32;
using pe_test::put16;
using pe_test::put32;

// The headers as the tests find them, without the writer's reader.
struct headers {
    // File offsets of the PE signature, the optional header and the section table. The constructor
    // fills them once, so they stay right only while a change to the image leaves the header sizes
    // alone.
    size_t pe = 0, optional = 0, table = 0;
    uint16_t count = 0;
    explicit headers(const bytes &b)
    {
        pe = get32(b, 0x3C);
        // The signature takes 4 bytes and the file header 20.
        optional = pe + 24;
        count = static_cast<uint16_t>(read_le(b.data(), b.size(), pe + 6, 2, "count"));
        // The table starts after the optional header's stated size, not after a fixed one.
        table = optional + read_le(b.data(), b.size(), pe + 20, 2, "optional size");
    }
    size_t section(size_t i) const { return table + 40 * i; }
    // 112 is where the directories start in a PE32+ header, so this holds for 64-bit images only.
    // The tests use entries 2 (resources), 4 (certificates), 5 (relocations) and 6 (debug).
    size_t directory(size_t i) const { return optional + 112 + 8 * i; }
    size_t named(const bytes &b, const char *name) const
    {
        // A section name of eight characters fills its field and has no NUL, as with ".payload".
        // The length limit keeps the comparison from running on into the next field.
        for (size_t i = 0; i < count; i++)
            if (strncmp(reinterpret_cast<const char *>(b.data() + section(i)), name, 8) == 0)
                return i;
        throw std::runtime_error(std::string("no section ") + name);
    }
};

size_t descriptor_offset(const bytes &b)
{
    const uint8_t magic[16] = LAUNCHER_DESCRIPTOR_MAGIC_BYTES;
    // Gives the first match. An image with a second copy of the magic is for the code under test
    // to refuse.
    auto at = std::search(b.begin(), b.end(), magic, magic + 16);
    if (at == b.end())
        throw std::runtime_error("no descriptor magic");
    return size_t(at - b.begin());
}

bytes sample_block(size_t size, uint64_t seed)
{
    std::string random = support::random_bytes(size, seed);
    return bytes(random.begin(), random.end());
}

void expect_refused(const std::function<void()> &action, const std::string &expected, const std::string &name)
{
    // The action must throw image_error. A plain return is recorded as a failure, and an exception
    // of another type passes through and fails the test.
    try {
        action();
        ADD_FAILURE() << name << ": accepted";
    } catch (const image_error &e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(expected), std::string::npos) << name << ": " << message;
        // The message has to be a single line, whatever the reason for the refusal.
        EXPECT_EQ(message.find('\n'), std::string::npos) << name << ": not one line";
    }
}

TEST(PeChecksum, MatchesWhatTheLinkerWroteIntoItsImages)
{
    const std::string win = support::windows_build_root().string();
    for (const std::string &path : {std::string(MERVAX_PE_PROBE), win + "/tests/driver/driver.exe",
                                    win + "/tests/apps/probe.dll"}) {
        const bytes image = pe_test::read_bytes(path);
        const headers h(image);
        // The checksum field lies 64 bytes into the optional header.
        const uint32_t stored = get32(image, h.optional + 64);
        // A stored 0 would mean that the linker left the field empty, and the comparison below
        // would have no outside value to check against.
        ASSERT_NE(stored, 0u) << path << ": the linker wrote no checksum";
        // The image still holds its checksum while the sum is taken. The offset passed in tells
        // the function which 4 bytes to leave out, or the stored value would count towards itself.
        EXPECT_EQ(pe_checksum(image.data(), image.size(), h.optional + 64), stored) << path;
    }
    // An odd length: the last byte counts as a word of its own.
    bytes odd = pe_test::prebuilt_probe();
    const headers h(odd);
    const uint32_t even = pe_checksum(odd.data(), odd.size(), h.optional + 64);
    odd.push_back(0x7F);
    // The sum grows by the last byte taken as the word 0x007F, and by 1 because the file's length
    // is added at the end. This needs a prebuilt image of even length, and a sum where adding 0x7F
    // does not carry out of the low 16 bits.
    EXPECT_EQ(pe_checksum(odd.data(), odd.size(), h.optional + 64), even + 0x7F + 1);
}

TEST(CompletedImage, ObjdumpReadsTheSectionsDirectoriesAndResourcesWritten)
{
    support::TestFolder folder;
    launcher_settings settings = pe_test::sample_settings();
    // Two sizes make two icon resources and one group that lists them, which the resource tree
    // below counts on.
    settings.icon = pe_test::make_icon({16, 32});
    // An odd size: the checksum's words cross from the block into what follows.
    const bytes block = sample_block(100001, 1);
    const bytes out = complete_launcher(pe_test::prebuilt_probe(), settings, block);
    const fs::path exe = folder / "app.exe";
    pe_test::write_bytes(exe, out);
    const pe_test::objdump_view view = pe_test::objdump(exe, folder.scratch());
    // objdump warns on its error output about tables it cannot follow, so silence is part of the
    // check.
    EXPECT_EQ(view.err, "");

    const pe_test::objdump_view before = pe_test::objdump(MERVAX_PE_PROBE, folder.scratch());
    std::vector<std::string> names, expected_names;
    // The prebuilt image's last two sections are taken out of the expected list and put back after
    // the payload. The new section thus comes before resources and relocations, and the others
    // keep their order.
    for (const auto &s : before.sections)
        if (s.name != ".rsrc" && s.name != ".reloc")
            expected_names.push_back(s.name);
    for (const char *n : {".payload", ".rsrc", ".reloc"})
        expected_names.push_back(n);
    for (const auto &s : view.sections)
        names.push_back(s.name);
    // Must stop the test on a mismatch, because the code below picks sections by their distance
    // from the end of the list.
    ASSERT_EQ(names, expected_names);

    // objdump gives section addresses with the image base added, while headers and directories
    // hold RVAs. The base is subtracted wherever the two meet.
    const uint64_t base = view.field("ImageBase");
    EXPECT_EQ(view.field("FileAlignment"), 0x1000u);
    EXPECT_EQ(view.field("SectionAlignment"), 0x1000u);
    EXPECT_EQ(view.field("CheckSum"), pe_checksum(out.data(), out.size(), headers(out).optional + 64));
    // Starting from the size of the headers makes the first section's data prove that it does not
    // overlap them either.
    uint64_t end = 0, file_end = view.field("SizeOfHeaders");
    for (const auto &s : view.sections) {
        EXPECT_GE(s.vma - base, end) << s.name << " overlaps the section before it";
        EXPECT_EQ((s.vma - base) % 0x1000, 0u) << s.name;
        // The end in memory is rounded up to a page: a section at 0x3000 with 0x1001 bytes ends at
        // 0x5000, the lowest place for the next one.
        end = (s.vma - base + s.size + 0xFFF) & ~uint64_t(0xFFF);
        // A section of uninitialised data has no bytes in the file and shows offset 0, so it takes
        // part only in the checks on addresses.
        if (s.file_offset != 0) {
            EXPECT_EQ(s.file_offset % 0x1000, 0u) << s.name;
            EXPECT_GE(s.file_offset, file_end) << s.name << "'s data overlaps";
            file_end = s.file_offset + ((s.size + 0xFFF) & ~uint64_t(0xFFF));
        }
    }
    EXPECT_EQ(view.field("SizeOfImage"), end);
    // The last section's data ends exactly where the file does, so nothing is left over behind it.
    EXPECT_EQ(file_end, out.size());

    // Third from the end, as the name list above has established: payload, resources, relocations.
    const auto &payload = view.sections[names.size() - 3];
    EXPECT_EQ(payload.flags, "CONTENTS, ALLOC, LOAD, READONLY, DATA");
    const finished_launcher f = read_finished_launcher(out.data(), out.size());
    EXPECT_EQ(payload.vma - base, f.block_rva) << "the block starts the section";
    EXPECT_EQ(payload.file_offset, f.block_offset);
    // The block, zeros up to a multiple of 8, then the three texts with their NULs.
    const size_t text_bytes = (settings.target_spec.size() + settings.product.size() + settings.version.size() + 3) * 2;
    EXPECT_EQ(payload.size, 100008 + text_bytes);

    const auto &rsrc = view.sections[names.size() - 2];
    EXPECT_EQ(rsrc.flags, "CONTENTS, ALLOC, LOAD, READONLY, DATA");
    ASSERT_EQ(view.directories.size(), 16u);
    EXPECT_EQ(view.directories[2].rva, rsrc.vma - base);
    // The directory covers the section exactly, so resources share their section with nothing
    // else.
    EXPECT_EQ(view.directories[2].size, rsrc.size);
    const auto &reloc = view.sections.back();
    EXPECT_EQ(view.directories[5].rva, reloc.vma - base);
    // The relocation section moves but its table keeps its size, since nothing that was relocated
    // before has changed its address.
    EXPECT_EQ(view.directories[5].size, before.directories[5].size);
    // Entry 4 names a certificate table. A freshly completed image is not signed, so it must be
    // empty.
    EXPECT_EQ(view.directories[4].rva, 0u);

    // objdump's resource tree: the probe's manifest, the version resource
    // and the icon's two images and group, in the loader's order.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> tree;
    for (const auto &leaf : view.resources) {
        tree.emplace_back(leaf.type, leaf.id, leaf.language);
        // Each leaf's data must lie wholly inside the section. Data entries hold RVAs and not
        // offsets, so they would point elsewhere if they had not been written for the section's
        // new address.
        EXPECT_GE(leaf.rva, rsrc.vma - base);
        EXPECT_LE(leaf.rva + leaf.size, rsrc.vma - base + rsrc.size);
    }
    // Type, id and language in ascending order, as a lookup by halves needs: 3 icon, 14 icon
    // group, 16 version, 24 manifest.
    EXPECT_EQ(tree, (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
                        {3, 1, 0x409}, {3, 2, 0x409}, {14, 1, 0x409}, {16, 1, 0x409}, {24, 1, 0x409}}));
    ASSERT_EQ(view.resources.size(), 5u);
    // The indexes 4 and 3 are right only because the tree compared above fixes the order of the
    // leaves.
    EXPECT_EQ(view.resources[4].size, pe_test::launcher_manifest().size());
    EXPECT_EQ(view.resources[3].size, build_version_info(settings.version_resource).size());
}

TEST(CompletedImage, PrebuiltSectionsKeepTheirBytesAndTheDescriptorPointsAtBlockAndTexts)
{
    const bytes &prebuilt = pe_test::prebuilt_probe();
    const launcher_settings settings = pe_test::sample_settings();
    // 12293 bytes are a multiple of neither 8 nor 4096, so both the padding before the texts and
    // the padding of the section are put to use.
    const bytes block = sample_block(3 * 4096 + 5, 2);
    const bytes out = complete_launcher(prebuilt, settings, block);

    // Everything of the prebuilt image up to its resource section is the
    // same, except the headers' changed fields and the descriptor.
    const headers h(prebuilt);
    const size_t rsrc = h.named(prebuilt, ".rsrc");
    // The resource section's file offset. Resources and relocations come after the kept sections,
    // so up to here a completed image can be compared with the prebuilt one byte for byte.
    const size_t kept_end = get32(prebuilt, h.section(rsrc) + 20);
    const size_t descriptor = descriptor_offset(prebuilt);
    ASSERT_GE(out.size(), kept_end);
    // Starts behind the headers, whose section count, sizes and directories have to change. An
    // assertion is used so that one shifted section reports its first wrong byte and not
    // thousands.
    for (size_t i = get32(prebuilt, h.optional + 60); i < kept_end; i++) {
        if (i < descriptor || i >= descriptor + sizeof(launcher_descriptor)) {
            ASSERT_EQ(out[i], prebuilt[i]) << "byte " << i << " changed";
        }
    }
    // 16 bytes of magic and the 4-byte layout version. The reader finds and recognises the
    // descriptor by these, so completing the image must leave them alone.
    EXPECT_TRUE(std::equal(out.begin() + long(descriptor), out.begin() + long(descriptor + 20), prebuilt.begin() + long(descriptor)))
        << "magic and layout version stay";

    const finished_launcher f = read_finished_launcher(out.data(), out.size());
    EXPECT_EQ(f.descriptor_offset, descriptor);
    EXPECT_EQ(f.block_section, ".payload");
    EXPECT_EQ(f.block_size, block.size());
    EXPECT_EQ(f.block_offset % 4096, 0u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin() + long(f.block_offset)));
    EXPECT_EQ(f.target_spec, settings.target_spec);
    EXPECT_EQ(f.product, settings.product);
    EXPECT_EQ(f.version, settings.version);
    EXPECT_FALSE(f.is_signed);
    std::array<uint8_t, 32> checksum{};
    // The expected value is worked out from the finished image by the tests' own support code, so
    // it does not rest on what the writer or the reader says was covered.
    const std::string image(out.begin(), out.end());
    const std::string covered = support::descriptor_checksum_message(image);
    sha256(reinterpret_cast<const unsigned char *>(covered.data()), covered.size(), checksum.data());
    EXPECT_EQ(f.index_checksum, checksum) << "the descriptor carries the checksum of itself, its texts and the index";
    // Guards the comparison above: two checksums that were both left at zero would otherwise be
    // equal.
    EXPECT_NE(checksum, (std::array<uint8_t, 32>{}));
    // The descriptor's raw fields, read here: RVAs from the image base.
    const headers o(out);
    const size_t payload = o.named(out, ".payload");
    // Byte 20 of the descriptor holds the block's RVA and byte 12 of a section header the
    // section's, so the block starts the section.
    EXPECT_EQ(get32(out, descriptor + 20), get32(out, o.section(payload) + 12));
    EXPECT_EQ(read_le(out.data(), out.size(), descriptor + 24, 8, "size"), block.size());
    // The length counts UTF-16 units and leaves out the closing NUL.
    EXPECT_EQ(get32(out, descriptor + 36), settings.target_spec.size());
    // The first text starts at the next multiple of 8 after the block: 12293 is rounded up to
    // 12296.
    EXPECT_EQ(get32(out, descriptor + 32), get32(out, descriptor + 20) + ((block.size() + 7) & ~size_t(7)));

    // Headers: one more section, the payload's read-only initialised data.
    EXPECT_EQ(o.count, h.count + 1);
    EXPECT_EQ(get32(out, o.section(payload) + 36), 0x40000040u);
    uint64_t initialised = 0;
    for (size_t i = 0; i < o.count; i++)
        if (get32(out, o.section(i) + 36) & 0x40)
            initialised += get32(out, o.section(i) + 16);
    EXPECT_EQ(get32(out, o.optional + 8), initialised) << "SizeOfInitializedData";
}

TEST(CompletedImage, SameInputsGiveTheSameBytesAndOneChangedByteChangesOnlyItAndTheChecksums)
{
    const bytes &prebuilt = pe_test::prebuilt_probe();
    launcher_settings settings = pe_test::sample_settings();
    settings.icon = pe_test::make_icon({32});
    bytes block = sample_block(50000, 3);
    const bytes first = complete_launcher(prebuilt, settings, block);
    // Nothing that differs from run to run, such as a time or a random value, may get into the
    // output.
    EXPECT_EQ(complete_launcher(prebuilt, settings, block), first);

    // Flipping a bit changes the byte whatever its value was, which storing a constant would not
    // promise.
    block[12345] ^= 0x01;
    const bytes second = complete_launcher(prebuilt, settings, block);
    // Must hold before the loop, which reads both images up to the length of the first.
    ASSERT_EQ(second.size(), first.size());
    const size_t checksum = headers(first).optional + 64;
    const finished_launcher f = read_finished_launcher(first.data(), first.size());
    const size_t at = f.block_offset + 12345;
    // The random block's header claims an index past the block's end, so its
    // index checksum covers the whole block, the changed byte included.
    const size_t index_checksum = f.descriptor_offset + offsetof(launcher_descriptor, index_checksum);
    for (size_t i = 0; i < first.size(); i++) {
        // Three places may differ: the changed byte itself, the 4-byte PE checksum and the 32-byte
        // index checksum. Every other offset must be the same in both images.
        if (i != at && (i < checksum || i >= checksum + 4) && (i < index_checksum || i >= index_checksum + 32)) {
            ASSERT_EQ(first[i], second[i]) << "byte " << i;
        }
    }
    EXPECT_NE(first[at], second[at]);
    EXPECT_NE(get32(first, checksum), get32(second, checksum));
    EXPECT_FALSE(std::equal(first.begin() + long(index_checksum), first.begin() + long(index_checksum + 32),
                            second.begin() + long(index_checksum)));
}

TEST(CompletedImage, ResourcesKeepTheManifestAndReplaceTheVersionIconAndGivenManifest)
{
    const bytes &prebuilt = pe_test::prebuilt_probe();
    // Reads an image's resources straight from its headers. The reader gets the section's RVA
    // because data entries name their data by RVA, and the virtual size because the raw size also
    // counts padding.
    auto resources_of = [](const bytes &image) {
        const headers h(image);
        const size_t rsrc = h.named(image, ".rsrc");
        return read_resource_section(image.data() + get32(image, h.section(rsrc) + 20), get32(image, h.section(rsrc) + 8),
                                     get32(image, h.section(rsrc) + 12), get32(image, h.directory(2)));
    };
    const std::vector<resource_entry> original = resources_of(prebuilt);
    // Must stop on another count, since the next lines look at the second entry.
    ASSERT_EQ(original.size(), 2u) << "the probe is linked with a manifest and a version resource";
    ASSERT_EQ(original[1].type, rt_manifest);
    EXPECT_EQ(original[1].data, pe_test::launcher_manifest());

    launcher_settings settings = pe_test::sample_settings();
    std::vector<resource_entry> kept = resources_of(complete_launcher(prebuilt, settings, sample_block(64, 4)));
    // The count stays at two, so the new version resource takes the place of the old one and does
    // not stand beside it.
    ASSERT_EQ(kept.size(), 2u) << "no icon given: none written";
    EXPECT_EQ(kept[0].type, rt_version);
    EXPECT_EQ(kept[0].data, build_version_info(settings.version_resource)) << "the prebuilt version resource is replaced";
    EXPECT_EQ(kept[1].data, original[1].data) << "the manifest is kept";

    // A manifest without an execution level element. One that is given is written byte for byte,
    // while the prebuilt image's own is refused when it lacks that element.
    settings.manifest = bytes{'<', 'm', '/', '>'};
    settings.icon = pe_test::make_icon({16});
    std::vector<resource_entry> replaced = resources_of(complete_launcher(prebuilt, settings, sample_block(64, 4)));
    // One icon image, its group, the version and the manifest, again sorted by type. The manifest
    // count stays at one, so the given one has replaced the linked one.
    ASSERT_EQ(replaced.size(), 4u);
    EXPECT_EQ(replaced[0].type, rt_icon);
    EXPECT_EQ(replaced[1].type, rt_group_icon);
    EXPECT_EQ(replaced[3].type, rt_manifest);
    EXPECT_EQ(replaced[3].data, *settings.manifest);
    EXPECT_EQ(replaced[3].id, manifest_resource_id);
}

TEST(CompletedImage, SubsystemAndExecutionLevelAreWrittenAsSet)
{
    const bytes &prebuilt = pe_test::prebuilt_probe();
    const std::string manifest = [] {
        const bytes m = pe_test::launcher_manifest();
        return std::string(m.begin(), m.end());
    }();
    const std::string linked_level = "level=\"requireAdministrator\"";
    // The expected manifests are made by replacing this text. If the probe were linked with
    // another level, the replacement below would have no position to work on.
    ASSERT_NE(manifest.find(linked_level), std::string::npos);
    struct setting {
        uint16_t subsystem;
        execution_level level;
        const char *level_text;
    };
    // The first case keeps the level the probe was linked with. The other two need texts of other
    // lengths, 9 and 16 characters against 20, so the manifest has to be rewritten at a new size
    // and cannot just be overwritten in place.
    const setting cases[] = {
        {subsystem_windows_gui, execution_level::require_administrator, "requireAdministrator"},
        {subsystem_windows_console, execution_level::as_invoker, "asInvoker"},
        {subsystem_windows_gui, execution_level::highest_available, "highestAvailable"},
    };
    for (const setting &c : cases) {
        launcher_settings settings = pe_test::sample_settings();
        settings.subsystem = c.subsystem;
        settings.level = c.level;
        const bytes out = complete_launcher(prebuilt, settings, sample_block(64, 8));
        const pe_layout layout = validate_image(out.data(), out.size(), false);
        EXPECT_EQ(layout.subsystem, c.subsystem) << c.level_text;
        // Finds the section that holds the resource directory. It is a pointer that may be null,
        // so it is checked before its fields are used.
        const pe_section *rsrc = layout.section_at(layout.directory(dir_resource).rva, 1);
        ASSERT_NE(rsrc, nullptr);
        std::string found;
        for (const resource_entry &e : read_resource_section(out.data() + rsrc->raw_offset, rsrc->virtual_size,
                                                             rsrc->virtual_address, layout.directory(dir_resource).rva))
            if (e.type == rt_manifest)
                found.assign(e.data.begin(), e.data.end());
        std::string expected = manifest;
        expected.replace(expected.find(linked_level), linked_level.size(), std::string("level=\"") + c.level_text + "\"");
        // Comparing the whole text shows that nothing around the level was reformatted or lost.
        EXPECT_EQ(found, expected) << "only the level's value changes";
        // The stored checksum must match the final bytes, so it has to be worked out after the
        // subsystem and the manifest are in place.
        EXPECT_EQ(layout.checksum, pe_checksum(out.data(), out.size(), layout.checksum_field())) << c.level_text;
    }
}

TEST(PrebuiltImage, DamagedOrForeignImagesAreRefusedWithOneLine)
{
    const bytes &good = pe_test::prebuilt_probe();
    const headers h(good);
    const size_t descriptor = descriptor_offset(good);
    const size_t rdata = h.named(good, ".rdata"), rsrc = h.named(good, ".rsrc");
    const uint32_t rdata_va = get32(good, h.section(rdata) + 12);
    const size_t rsrc_raw = get32(good, h.section(rsrc) + 20);
    struct damage {
        const char *name;
        std::function<void(bytes &)> apply;
        const char *expected;
    };
    // Each case breaks one thing in a good image and names the words its refusal must contain, so
    // a check that is lost or hidden behind another shows up. The functions write at offsets taken
    // from the good image, and each works on a copy of it.
    const damage cases[] = {
        {"no MZ header", [](bytes &b) { b[0] = 'Z'; }, "no MZ header"},
        {"a text file", [](bytes &b) { b.assign(200, 'x'); }, "no MZ header"},
        {"no PE signature", [&](bytes &b) { b[h.pe] = 'X'; }, "no PE signature"},
        {"PE header offset past the end", [&](bytes &b) { put32(b, 0x3C, 0xFFFFFF00u); }, "no PE signature"},
        {"32-bit x86", [&](bytes &b) { put16(b, h.pe + 4, 0x14C); }, "not an x86-64 image (machine 0x14c)"},
        {"ARM64", [&](bytes &b) { put16(b, h.pe + 4, 0xAA64); }, "machine 0xaa64"},
        {"PE32", [&](bytes &b) { put16(b, h.optional, 0x10B); }, "not a PE32+ image"},
        {"cut short", [](bytes &b) { b.resize(b.size() / 2); }, "past the end of the file"},
        {"trailing data", [](bytes &b) { b.push_back(0); }, "trailing data"},
        {"signed",
         [&](bytes &b) {
             // Unlike the other directories, the certificate entry holds a file offset and not an
             // RVA. The old length is stored before the file grows, so the table starts exactly
             // where the image ended.
             put32(b, h.directory(4), static_cast<uint32_t>(b.size()));
             put32(b, h.directory(4) + 4, 16);
             b.resize(b.size() + 16);
         },
         "signed"},
        {"overlapping raw ranges", [&](bytes &b) { put32(b, h.section(2) + 20, get32(b, h.section(1) + 20)); }, "overlaps"},
        {"raw data not aligned", [&](bytes &b) { put32(b, h.section(1) + 20, get32(b, h.section(1) + 20) + 0x200); },
         "not aligned"},
        {"section address not aligned", [&](bytes &b) { put32(b, h.section(1) + 12, get32(b, h.section(1) + 12) + 16); },
         "not a multiple of the section alignment"},
        {"gap between sections", [&](bytes &b) { put32(b, h.section(1) + 12, get32(b, h.section(1) + 12) + 0x1000); },
         "without gaps"},
        {"SizeOfImage", [&](bytes &b) { put32(b, h.optional + 56, get32(b, h.optional + 56) + 0x1000); }, "SizeOfImage"},
        {"file alignment not a power of two", [&](bytes &b) { put32(b, h.optional + 36, 0x1100); }, "file alignment"},
        {"debug directory outside every section",
         [&](bytes &b) {
             // An RVA far above the image, with a size that is not 0. An entry of size 0 could
             // count as an absent directory.
             put32(b, h.directory(6), 0x7FFF0000u);
             put32(b, h.directory(6) + 4, 28);
         },
         "the debug directory"},
        {"no room for section headers", [&](bytes &b) { b[h.section(h.count) + 10] = 0xFF; }, "no room for"},
        {"a DLL", [&](bytes &b) { put16(b, h.pe + 22, static_cast<uint16_t>(get32(b, h.pe + 22) | 0x2000)); },
         "not a Windows program"},
        {"file alignment 512", [&](bytes &b) { put32(b, h.optional + 36, 0x200); }, "differs from the section alignment"},
        {"no descriptor", [&](bytes &b) { b[descriptor + 3] ^= 0xFF; }, "no launcher descriptor"},
        {"two descriptors",
         [&](bytes &b) {
             // Only the 16 bytes of magic are copied, to the next multiple of 8 after the real
             // descriptor. That is enough to be counted as a second one, and the first stays
             // whole.
             const size_t copy = (descriptor + sizeof(launcher_descriptor) + 7) & ~size_t(7);
             std::copy(b.begin() + long(descriptor), b.begin() + long(descriptor + 16), b.begin() + long(copy));
         },
         "occurs 2 times"},
        {"layout version 3", [&](bytes &b) { put32(b, descriptor + 16, 3); }, "layout version 3; this packer writes version 2"},
        {"descriptor filled", [&](bytes &b) { b[descriptor + 60] = 1; }, "already completed"},
        {"no manifest",
         [&](bytes &b) {
             // The root of the resource tree has a 16-byte header and then one 8-byte entry per
             // type, here two. Changing type 24 to 25 hides the manifest but keeps the entries in
             // ascending order, so the tree is still well formed and only the missing manifest can
             // be the reason.
             for (size_t e = rsrc_raw + 16; e < rsrc_raw + 32; e += 8)
                 if (get32(b, e) == rt_manifest)
                     put32(b, e, 25);
         },
         "holds no manifest, and none was given"},
        {"damaged resources", [&](bytes &b) { put16(b, rsrc_raw + 14, 0x7000); }, "its resource section is damaged"},
        {"resources not in a section of their own", [&](bytes &b) { put32(b, h.directory(2), rdata_va); },
         "do not lie in a section of their own"},
        {"manifest without an execution level",
         [&](bytes &b) {
             const std::string name = "requestedExecutionLevel";
             auto at = std::search(b.begin() + long(rsrc_raw), b.end(), name.begin(), name.end());
             // Inside the function this assertion leaves only the function and not the test, but
             // it does so before the iterator is written through.
             ASSERT_NE(at, b.end());
             // Turns the E of "Execution" into an X. The name keeps its length, so sizes and
             // offsets in the resource section stay right and only the search for the element
             // fails.
             at[9] = 'X';
         },
         "its manifest has no requestedExecutionLevel element"},
    };
    const launcher_settings settings = pe_test::sample_settings();
    const bytes block = sample_block(64, 5);
    // The good image must pass with the same settings and block, or the refusals below would say
    // nothing about the damage.
    ASSERT_NO_THROW(complete_launcher(good, settings, block));
    for (const damage &d : cases) {
        bytes b = good;
        d.apply(b);
        expect_refused([&] { complete_launcher(b, settings, block); }, d.expected, d.name);
    }
    const bytes completed = complete_launcher(good, settings, block);
    // A finished launcher has its descriptor filled in, so the writer must not take it for a
    // prebuilt image and add a second payload.
    expect_refused([&] { complete_launcher(completed, settings, block); }, "already completed", "completed twice");
}

TEST(CompletedImage, SettingsThatCannotBeWrittenAreRefused)
{
    const bytes &prebuilt = pe_test::prebuilt_probe();
    struct change {
        const char *name;
        std::function<void(launcher_settings &, bytes &)> apply;
        const char *expected;
    };
    // Each change may touch the settings or the block. The product text is built with an explicit
    // length, because a plain literal would end at its NUL. A target spec of 4096 units is one
    // more than the launcher can hold.
    const change cases[] = {
        {"NUL in the product", [](launcher_settings &s, bytes &) { s.product = std::u16string(u"a\0b", 3); },
         "the product name holds a NUL"},
        {"target spec too long", [](launcher_settings &s, bytes &) { s.target_spec.assign(4096, u'x'); },
         "the target path spec has 4096 UTF-16 units, more than the launcher's 4095"},
        {"version text too long", [](launcher_settings &s, bytes &) { s.version.assign(5000, u'1'); }, "the version text has"},
        {"empty block", [](launcher_settings &, bytes &b) { b.clear(); }, "the payload block is empty"},
        {"a cursor for an icon",
         [](launcher_settings &s, bytes &) {
             s.icon = pe_test::make_icon({16});
             // The second 16-bit field of an icon file gives its type: 1 for icons, 2 for cursors.
             // The rest of the file stays valid.
             put16(*s.icon, 2, 2);
         },
         "the icon is refused: a cursor"},
        {"empty manifest", [](launcher_settings &s, bytes &) { s.manifest = bytes{}; }, "the manifest given is empty"},
        {"native subsystem", [](launcher_settings &s, bytes &) { s.subsystem = 1; },
         "subsystem 1 is neither the Windows GUI (2) nor the console subsystem (3)"},
    };
    for (const change &c : cases) {
        // Settings and block are made anew for each case, so a change does not carry over into the
        // next.
        launcher_settings settings = pe_test::sample_settings();
        bytes block = sample_block(64, 6);
        c.apply(settings, block);
        expect_refused([&] { complete_launcher(prebuilt, settings, block); }, c.expected, c.name);
    }
    // The longest texts the launcher can take are written.
    launcher_settings longest = pe_test::sample_settings();
    // The limit itself is allowed, so the bound is inclusive. Reading the text back shows that it
    // was not cut.
    longest.target_spec.assign(max_launcher_text_units, u'y');
    const bytes out = complete_launcher(prebuilt, longest, sample_block(64, 6));
    EXPECT_EQ(read_finished_launcher(out.data(), out.size()).target_spec, longest.target_spec);
}

TEST(FinishedLauncher, ReaderFindsTheBlockInSignedAndUnsignedImagesAndRefusesOthers)
{
    const bytes &prebuilt = pe_test::prebuilt_probe();
    const launcher_settings settings = pe_test::sample_settings();
    const bytes block = sample_block(777, 7);
    const bytes out = complete_launcher(prebuilt, settings, block);
    const finished_launcher plain = read_finished_launcher(out.data(), out.size());

    // A certificate table as Authenticode appends it: on an 8-byte boundary
    // after the last section, named by the security directory.
    bytes signed_image = out;
    const headers h(out);
    // The directory holds the table's file offset, which is the old end of the file, and its size
    // of 24 bytes, a multiple of 8.
    put32(signed_image, h.directory(4), static_cast<uint32_t>(out.size()));
    put32(signed_image, h.directory(4) + 4, 24);
    // The filler is no real signature, yet the image counts as signed: the reader goes by the
    // table's presence and place and does not verify what it holds.
    signed_image.resize(out.size() + 24, 0x5A);
    const finished_launcher with_table = read_finished_launcher(signed_image.data(), signed_image.size());
    EXPECT_TRUE(with_table.is_signed);
    EXPECT_EQ(with_table.layout.certificate_offset, out.size());
    // Signing appends to the file, so block and texts must be found where they were before.
    EXPECT_EQ(with_table.block_offset, plain.block_offset);
    EXPECT_EQ(with_table.block_size, block.size());
    EXPECT_EQ(with_table.product, settings.product);

    // The prebuilt image does have a descriptor, so the refusal comes from its being empty and not
    // from a failed search.
    expect_refused([&] { read_finished_launcher(prebuilt.data(), prebuilt.size()); }, "holds no payload yet", "prebuilt");
    // Data appended after the image, or after its signature, is taken and
    // counted: the loader never maps it. The writer, which reads the
    // prebuilt image, takes none.
    bytes trailing = out;
    trailing.push_back(1);
    EXPECT_EQ(read_finished_launcher(trailing.data(), trailing.size()).layout.appended_bytes, 1u);
    EXPECT_EQ(plain.layout.appended_bytes, 0u);
    bytes signed_and_appended = signed_image;
    signed_and_appended.resize(signed_image.size() + 5, 0x11);
    const finished_launcher after_signature = read_finished_launcher(signed_and_appended.data(), signed_and_appended.size());
    EXPECT_EQ(after_signature.layout.appended_bytes, 5u);
    // The 5 extra bytes are counted apart from the certificate table, whose size still comes from
    // the directory.
    EXPECT_EQ(after_signature.layout.certificate_size, 24u);
    expect_refused([&] { validate_image(trailing.data(), trailing.size(), true); }, "trailing data", "trailing data");
    EXPECT_TRUE(is_finished_launcher(trailing.data(), trailing.size()));
    bytes misplaced = signed_image;
    // Moves the table's start 8 bytes back into the last section's data. A certificate table has
    // to begin at or after the end of the sections.
    put32(misplaced, h.directory(4), static_cast<uint32_t>(out.size() - 8));
    expect_refused([&] { read_finished_launcher(misplaced.data(), misplaced.size()); }, "certificate table does not run",
                   "misplaced table");
    const bytes dll = pe_test::read_bytes(support::windows_build_root() / "tests/apps/probe.dll");
    expect_refused([&] { read_finished_launcher(dll.data(), dll.size()); }, "no launcher descriptor", "a DLL");
    // What the folder scan leaves out as an earlier launcher: only these.
    EXPECT_TRUE(is_finished_launcher(out.data(), out.size()));
    EXPECT_TRUE(is_finished_launcher(signed_image.data(), signed_image.size()));
    EXPECT_FALSE(is_finished_launcher(prebuilt.data(), prebuilt.size()));
    EXPECT_FALSE(is_finished_launcher(dll.data(), dll.size()));
    // Cut where the payload would begin, the headers and the descriptor are still there but the
    // block is not. The answer has to be false, not an exception, since a folder scan may meet
    // such files.
    EXPECT_FALSE(is_finished_launcher(out.data(), static_cast<size_t>(plain.block_offset)));
    bytes wild = out;
    // Replaces the block's RVA in the descriptor by one that no section covers. The reader must
    // look it up before it works out a file offset.
    put32(wild, plain.descriptor_offset + 20, 0x7FFFF000u);
    expect_refused([&] { read_finished_launcher(wild.data(), wild.size()); }, "the payload block lies outside every section",
                   "block outside");
    bytes writable = out;
    // Points the block at the start of .data with a size of 16 bytes, written as two halves of the
    // 8-byte field. The range is small so that it lies inside the section, which leaves the
    // section being writable as the reason for the refusal.
    put32(writable, plain.descriptor_offset + 20, get32(out, headers(out).section(headers(out).named(out, ".data")) + 12));
    put32(writable, plain.descriptor_offset + 24, 16);
    put32(writable, plain.descriptor_offset + 28, 0);
    expect_refused([&] { read_finished_launcher(writable.data(), writable.size()); }, "which is not read-only data",
                   "block in .data");
}

} // namespace
