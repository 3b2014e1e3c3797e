// The resource section, the version resource and the icon resources: built
// from data, read back, and damaged copies refused. What Windows makes of
// them is wine_test.cpp's part; objdump's reading is image_test.cpp's.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "pe_support.h"

namespace {

using pe_test::bytes;

// The bytes are exactly the text's characters, with no NUL added, so "a" gives one byte of data
// and "" a resource of size 0.
resource_entry entry(uint16_t type, uint16_t id, uint16_t language, const std::string &data)
{
    return {type, id, language, bytes(data.begin(), data.end())};
}

// Only image_error counts as a refusal; an exception of another type leaves this helper and fails
// the test that called it. The message has to contain the expected text as a substring and stay on
// one line. When the action returns normally, the failure is recorded without ending the test, so
// a loop over cases goes on to the next one.
void expect_refused(const std::function<void()> &action, const std::string &expected, const std::string &name)
{
    try {
        action();
        ADD_FAILURE() << name << ": accepted";
    } catch (const image_error &e) {
        std::string message = e.what();
        EXPECT_NE(message.find(expected), std::string::npos) << name << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << name << ": not one line";
    }
}

TEST(ResourceTree, EntriesComeBackOrderedWithTheirDataAligned)
{
    const uint32_t rva = 0x7000;
    // Types, ids and languages come out of order on purpose, and icon 300 has no data, so a writer
    // that kept the given order or dropped empty resources would fail the comparison below.
    std::vector<resource_entry> given = {
        entry(rt_manifest, 1, 0x0409, "<assembly/>"),     entry(rt_icon, 2, 0x0409, "second image"),
        entry(rt_version, 1, 0x0407, "version de"),       entry(rt_icon, 1, 0x0409, "first"),
        entry(rt_version, 1, 0x0409, "version en, odd"), entry(rt_group_icon, 1, 0x0409, "group"),
        entry(rt_icon, 300, 0, ""),
    };
    bytes section = build_resource_section(given, rva);
    // The address is passed twice: once as the section's and once as the resource directory's.
    // They are equal because the tree's root is at the section's first byte.
    std::vector<resource_entry> back = read_resource_section(section.data(), section.size(), rva, rva);

    // Sorted by type, then id, then language, each as a number: icon 300 follows icon 2, and
    // version 1 in 0x0407 comes before the same id in 0x0409.
    std::vector<std::tuple<int, int, int, std::string>> expected = {
        {rt_icon, 1, 0x0409, "first"},          {rt_icon, 2, 0x0409, "second image"},
        {rt_icon, 300, 0, ""},                  {rt_group_icon, 1, 0x0409, "group"},
        {rt_version, 1, 0x0407, "version de"}, {rt_version, 1, 0x0409, "version en, odd"},
        {rt_manifest, 1, 0x0409, "<assembly/>"},
    };
    // Has to be fatal, since the loop indexes expected by back's size.
    ASSERT_EQ(back.size(), expected.size());
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_EQ(std::make_tuple(int(back[i].type), int(back[i].id), int(back[i].language),
                                  std::string(back[i].data.begin(), back[i].data.end())),
                  expected[i])
            << "entry " << i;
    }
    // In a resource directory's 16-byte header the time stamp is at offset 4 and the count of
    // entries with numeric ids at 14. The seven resources have four distinct types, hence 4.
    byte_reader r(section);
    EXPECT_EQ(r.u16(14, "root"), 4u) << "one root entry per type";
    EXPECT_EQ(r.u32(4, "root"), 0u) << "a time stamp in the tree";
}

TEST(ResourceTree, DataEntriesPointAtAlignedDataInsideTheSection)
{
    const uint32_t rva = 0x12000;
    bytes section = build_resource_section(
        {entry(rt_icon, 1, 0x0409, "a"), entry(rt_icon, 2, 0x0409, "bcd"), entry(rt_manifest, 1, 0x0409, "efghijklm")},
        rva);
    // Walked by hand: root, id tables and language tables lead to data
    // entries whose RVAs must be aligned and inside the section.
    byte_reader r(section);
    // Returns the target field of each entry in the table at this offset. The header is 16 bytes,
    // with the counts of named and numbered entries at 12 and 14, and each entry is 8 bytes with
    // its target in the second half: the first target of a table at 24 is at 24 + 16 + 4 = 44.
    auto entries = [&](size_t table) {
        std::vector<uint32_t> targets;
        size_t count = size_t(r.u16(table + 12, "t")) + r.u16(table + 14, "t");
        for (size_t i = 0; i < count; i++)
            targets.push_back(r.u32(table + 16 + 8 * i + 4, "t"));
        return targets;
    };
    std::vector<std::string> seen;
    for (uint32_t type_table : entries(0)) {
        // The top bit of a target marks another directory; the other 31 bits are an offset from
        // the section's start. At the third level the bit must be clear, because the target is
        // then a data entry.
        ASSERT_TRUE(type_table & 0x80000000u);
        for (uint32_t id_table : entries(type_table & 0x7FFFFFFFu)) {
            ASSERT_TRUE(id_table & 0x80000000u);
            for (uint32_t data_entry : entries(id_table & 0x7FFFFFFFu)) {
                ASSERT_FALSE(data_entry & 0x80000000u);
                // Unlike the table offsets, a data entry holds an RVA, so the section's own RVA
                // has to be subtracted before it can index the bytes.
                uint32_t data_rva = r.u32(data_entry, "d"), size = r.u32(data_entry + 4, "d");
                // The sizes 1, 3 and 9 are not multiples of 8, so data packed without padding
                // would fail here.
                EXPECT_EQ(data_rva % 8, 0u);
                // Fatal and ahead of the subtraction: a smaller RVA would wrap to a huge unsigned
                // offset and the copy below would read outside the section.
                ASSERT_GE(data_rva, rva);
                ASSERT_LE(data_rva - rva + size, section.size());
                seen.emplace_back(section.begin() + (data_rva - rva), section.begin() + (data_rva - rva + size));
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "bcd", "efghijklm"}));
}

TEST(ResourceTree, DuplicatesAndDamagedTreesAreRefused)
{
    // The same type, id and language would name one leaf twice, so the builder has to throw rather
    // than keep either; the message gives all three in decimal.
    expect_refused([] { build_resource_section({entry(24, 1, 9, "a"), entry(24, 1, 9, "b")}, 0x1000); },
                   "two resources of type 24 with id 1 and language 9", "duplicate");

    const uint32_t rva = 0x3000;
    const bytes good = build_resource_section({entry(rt_manifest, 1, 0x0409, "manifest bytes")}, rva);
    // Root at 0 (one type entry at 16), id table at 24 (entry at 40), the
    // language table at 48 (entry at 64), the data entry at 72, the data at 88.
    struct damage {
        const char *name;
        std::function<void(bytes &)> apply;
        // The directory address handed to the reader. It differs from the section's only in the
        // last case, which leaves the bytes intact and moves the root outside them.
        uint32_t directory_rva;
        const char *expected;
    };
    // Each case changes one field. In the type entry, 16 is the name or id, where the top bit
    // means a text name, and 20 the target: 24 without the top bit claims data where a directory
    // belongs. 68 is the language entry's target, 72 the data's RVA and 76 its size. At 14, a
    // count of 0x4000 entries of 8 bytes would need 128 KiB.
    const damage cases[] = {
        {"named type", [](bytes &b) { pe_test::put32(b, 16, 0x80000000u | 100); }, rva, "named by text"},
        {"leaf at level one", [](bytes &b) { pe_test::put32(b, 20, 24); }, rva, "three levels"},
        {"directory at the last level", [](bytes &b) { pe_test::put32(b, 68, 0x80000000u | 0); }, rva, "three levels"},
        {"data past the section", [](bytes &b) { pe_test::put32(b, 76, 0x100000); }, rva, "outside the resource section"},
        {"data before the section", [](bytes &b) { pe_test::put32(b, 72, rva - 8); }, rva, "outside the resource section"},
        {"entry count past the section", [](bytes &b) { pe_test::put16(b, 14, 0x4000); }, rva, "runs past its section"},
        {"table past the section", [](bytes &b) { pe_test::put32(b, 20, 0x80000000u | 0xFFF0); }, rva, "past the end"},
        {"root outside", [](bytes &) {}, rva + 0x10000, "outside its section"},
    };
    // If the builder's layout changes, these stop the test before the cases patch bytes that no
    // longer hold the fields they are named for.
    ASSERT_EQ(pe_test::get32(good, 16), uint32_t(rt_manifest)); // the layout the cases assume
    ASSERT_EQ(pe_test::get32(good, 72), rva + 88);
    for (const damage &d : cases) {
        bytes b = good;
        d.apply(b);
        expect_refused([&] { read_resource_section(b.data(), b.size(), rva, d.directory_rva); }, d.expected, d.name);
    }
}

TEST(VersionInfo, FieldsComeBackThroughTheReader)
{
    const launcher_settings s = pe_test::sample_settings();
    const bytes data = build_version_info(s.version_resource);
    const version_info back = read_version_info(data);

    EXPECT_EQ(read_le(data.data(), data.size(), 0, 2, "wLength"), data.size()) << "the root covers the resource";
    EXPECT_EQ(back.file_numbers, (std::array<uint16_t, 4>{2, 3, 4, 5}));
    EXPECT_EQ(back.product_numbers, back.file_numbers);
    EXPECT_EQ(back.file_os, 0x00040004u); // VOS_NT_WINDOWS32
    EXPECT_EQ(back.file_type, 1u);        // VFT_APP
    // The low word is the language, 0x0409, and the high word the code page, 0x04B0 (1200,
    // UTF-16). The string table's key spells the same pair as hex text with the language first:
    // 040904b0.
    EXPECT_EQ(back.translations, (std::vector<uint32_t>{0x04B00409u}));
    ASSERT_EQ(back.string_tables.size(), 1u);
    EXPECT_EQ(back.string_tables[0].key, u"040904b0");
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"CompanyName", u"Example Company"},
        {u"FileDescription", u"Probe of the image writer"},
        {u"FileVersion", u"2.3.4.5"},
        {u"LegalCopyright", s.version_resource.legal_copyright},
        {u"OriginalFilename", u"probe.exe"},
        {u"ProductName", s.product},
        {u"ProductVersion", u"2.3.4.5-beta"},
    };
    EXPECT_EQ(back.string_tables[0].strings, expected) << "InternalName is empty, so it is left out";
}

TEST(VersionInfo, BlocksStartOnThirtyTwoBitBoundaries)
{
    // Texts of every length modulo 4 in bytes put each following block's
    // start to the test; the value's length counts words with the NUL.
    version_fields f;
    f.product_name = u"a";
    f.company_name = u"ab";
    f.file_description = u"abc";
    f.internal_name = u"abcd";
    const bytes data = build_version_info(f);
    const std::u16string keys[] = {u"CompanyName", u"FileDescription", u"InternalName", u"ProductName",
                                   u"StringFileInfo", u"VarFileInfo", u"Translation", u"040904b0"};
    for (const std::u16string &key : keys) {
        // The key as UTF-16LE bytes. Narrowing each unit to a char loses nothing because the keys
        // are plain ASCII.
        std::string needle;
        for (char16_t unit : key) {
            needle.push_back(char(unit));
            needle.push_back('\0');
        }
        auto at = std::search(data.begin(), data.end(), needle.begin(), needle.end());
        ASSERT_NE(at, data.end()) << "no block for a key";
        // The search finds the key, which follows three 16-bit fields, so the block itself starts
        // 6 bytes earlier.
        size_t start = size_t(at - data.begin()) - 6; // wLength, wValueLength, wType
        EXPECT_EQ(start % 4, 0u) << "block of key " << std::string(needle.begin(), needle.end());
        const size_t length = read_le(data.data(), data.size(), start, 2, "wLength");
        EXPECT_LE(start + length, data.size());
    }
    const version_info back = read_version_info(data);
    ASSERT_EQ(back.string_tables.size(), 1u);
    EXPECT_EQ(back.string_tables[0].strings.size(), 4u);
    for (const auto &[key, value] : back.string_tables[0].strings) {
        if (key == u"InternalName") {
            EXPECT_EQ(value, u"abcd");
        }
    }
}

// A version resource block as the format lays it out, walked from the
// bytes alone: wLength, wValueLength and wType, the key, the value on the
// next 32-bit boundary, and the children after it, each on a 32-bit
// boundary, up to wLength.
struct raw_block {
    // at, value_at and value_end are offsets from the start of the whole resource, not of the
    // block; length is in bytes, and value_length is the field as stored, whose unit depends on
    // type.
    size_t at = 0, length = 0, value_length = 0, type = 0, value_at = 0, value_end = 0;
    std::u16string key;
    std::vector<raw_block> children;
};

// Rounds up to a multiple of 4 and keeps one that already is: 38 becomes 40, 40 stays 40.
size_t up_to_four(size_t at) { return (at + 3) & ~size_t(3); }

// Reads a block and, recursively, its children without using read_version_info, so a mistake
// shared by the writer and that reader can still show. For the root, the 15 units of
// VS_VERSION_INFO run from 6 to 36, the NUL ends at 38, the value starts at 40, and its 52 bytes
// end at 92, where the first child is looked for.
raw_block walk_block(const byte_reader &r, size_t at)
{
    raw_block b;
    b.at = at;
    b.length = r.u16(at, "wLength");
    b.value_length = r.u16(at + 2, "wValueLength");
    b.type = r.u16(at + 4, "wType");
    size_t p = at + 6;
    for (uint16_t unit; (unit = r.u16(p, "key")) != 0; p += 2)
        b.key.push_back(char16_t(unit));
    b.value_at = up_to_four(p + 2);
    // wValueLength counts UTF-16 units in a text block, bytes in a binary one.
    b.value_end = b.value_at + (b.type == 1 ? 2 * b.value_length : b.value_length);
    // A child holds at least its three fields: bytes that cannot be one
    // end the walk, and the block's wLength then covers more than it holds.
    for (size_t child = up_to_four(b.value_end); child < at + b.length && r.u16(child, "wLength") >= 6;
         child = up_to_four(b.children.back().at + b.children.back().length))
        b.children.push_back(walk_block(r, child));
    return b;
}

std::string shown(const std::u16string &key) { return std::string(key.begin(), key.end()); }

// What every block must say of itself: it starts on a 32-bit boundary, and
// wLength ends it where its value ends (a leaf) or where its last child
// ends, inside the block that holds it.
void expect_lengths_cover(const raw_block &b, size_t parent_end)
{
    SCOPED_TRACE("block " + shown(b.key));
    EXPECT_EQ(b.at % 4, 0u);
    EXPECT_LE(b.at + b.length, parent_end);
    // Padding after a block belongs to its parent, not to its own wLength. For CompanyName with
    // "ab" the value starts 32 bytes in and takes 6, so the length is 38 while the next block
    // starts at 40. Padding after a last child is counted by neither.
    const size_t end = b.children.empty() ? b.value_end : b.children.back().at + b.children.back().length;
    EXPECT_EQ(b.length, end - b.at) << "wLength, against where the " << (b.children.empty() ? "value" : "last child")
                                    << " ends";
    for (const raw_block &child : b.children)
        expect_lengths_cover(child, b.at + b.length);
}

// The writer's texts of every length modulo 4 in bytes, one beyond the BMP,
// each read back as a String block: a text value whose length counts its
// units with the NUL that ends them, and the other blocks' fixed lengths.
TEST(VersionInfo, LengthFieldsSayWhatTheBytesHold)
{
    version_fields f;
    f.numbers = version_numbers({1, 2, 3, 4});
    f.product_name = u"a";
    f.company_name = u"ab";
    f.file_description = u"abc";
    f.internal_name = u"abcd";
    // The emoji takes a surrogate pair, so the value is two units, the "!" and the NUL:
    // wValueLength is 4, although the text has two characters.
    f.legal_copyright = u"\U0001F600!";
    const bytes data = build_version_info(f);
    const byte_reader r(data);
    const raw_block root = walk_block(r, 0);

    EXPECT_EQ(root.length, data.size());
    expect_lengths_cover(root, data.size());
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    EXPECT_EQ(std::make_pair(root.type, root.value_length), std::make_pair(size_t(0), size_t(52))) << "VS_FIXEDFILEINFO";
    EXPECT_EQ(r.u32(root.value_at, "signature"), 0xFEEF04BDu);
    ASSERT_EQ(root.children.size(), 2u);

    const raw_block &string_info = root.children[0];
    EXPECT_EQ(string_info.key, u"StringFileInfo");
    ASSERT_EQ(string_info.children.size(), 1u);
    const raw_block &table = string_info.children[0];
    EXPECT_EQ(table.key, u"040904b0");
    for (const raw_block *b : {&string_info, &table})
        EXPECT_EQ(std::make_pair(b->type, b->value_length), std::make_pair(size_t(1), size_t(0))) << shown(b->key);
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    for (const raw_block &s : table.children) {
        SCOPED_TRACE("string " + shown(s.key));
        EXPECT_EQ(s.type, 1u);
        EXPECT_TRUE(s.children.empty());
        // Fatal because value_length is unsigned: with 0, the index of the last unit below would
        // wrap.
        ASSERT_GE(s.value_length, 1u);
        std::u16string text;
        for (size_t i = 0; i + 1 < s.value_length; i++)
            text.push_back(char16_t(r.u16(s.value_at + 2 * i, "text")));
        EXPECT_EQ(r.u16(s.value_at + 2 * (s.value_length - 1), "NUL"), 0) << "the last unit that wValueLength counts";
        strings.emplace_back(s.key, text);
    }
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"CompanyName", u"ab"}, {u"FileDescription", u"abc"}, {u"InternalName", u"abcd"},
        {u"LegalCopyright", u"\U0001F600!"}, {u"ProductName", u"a"}};
    EXPECT_EQ(strings, expected);

    const raw_block &var_info = root.children[1];
    EXPECT_EQ(var_info.key, u"VarFileInfo");
    EXPECT_EQ(std::make_pair(var_info.type, var_info.value_length), std::make_pair(size_t(1), size_t(0)));
    ASSERT_EQ(var_info.children.size(), 1u);
    const raw_block &translation = var_info.children[0];
    EXPECT_EQ(translation.key, u"Translation");
    EXPECT_EQ(std::make_pair(translation.type, translation.value_length), std::make_pair(size_t(0), size_t(4)));
    EXPECT_EQ(r.u32(translation.value_at, "translation"), 0x04B00409u);
}

TEST(VersionInfo, WithoutTextsOnlyTheNumbersAndTheTranslationRemain)
{
    version_fields f;
    f.numbers = version_numbers({7, 8});
    f.language = 0x0407;
    const version_info back = read_version_info(build_version_info(f));
    EXPECT_EQ(back.file_numbers, (std::array<uint16_t, 4>{7, 8, 0, 0}));
    EXPECT_TRUE(back.string_tables.empty());
    EXPECT_EQ(back.translations, (std::vector<uint32_t>{0x04B00407u}));
}

TEST(VersionInfo, UnusableFieldsAreRefused)
{
    expect_refused([] { version_numbers({1, 2, 3, 4, 5}); }, "at most four numbers", "five numbers");
    version_fields nul;
    // The explicit length of 3 keeps the embedded NUL; built from the pointer alone, the string
    // would end after "a" and hold nothing to refuse.
    nul.company_name = std::u16string(u"a\0b", 3);
    expect_refused([&] { build_version_info(nul); }, "CompanyName holds a NUL", "NUL");
    version_fields long_text;
    long_text.file_description = std::u16string(40000, u'x'); // 80,000 bytes: past a block's 16-bit length
    expect_refused([&] { build_version_info(long_text); }, "too long", "long text");
}

TEST(IconResources, OneImageEachAndAGroupThatListsThem)
{
    // 256 does not fit the one-byte width and height of an icon entry, where the format writes it
    // as 0, so this size covers that special case.
    const bytes ico = pe_test::make_icon({16, 32, 256});
    const std::vector<resource_entry> r = icon_resources(ico, 1, 0x0409);
    ASSERT_EQ(r.size(), 4u);
    byte_reader file(ico);
    const resource_entry &group = r.back();
    EXPECT_EQ(group.type, rt_group_icon);
    EXPECT_EQ(group.id, 1);
    // A 6-byte header and 14 bytes per image, 48 in all. A group entry is 2 bytes shorter than the
    // file's 16-byte one because a 16-bit resource id replaces the 32-bit file offset.
    ASSERT_EQ(group.data.size(), 6u + 3 * 14);
    byte_reader g(group.data);
    EXPECT_EQ(g.u16(0, "g"), 0);
    EXPECT_EQ(g.u16(2, "g"), 1);
    EXPECT_EQ(g.u16(4, "g"), 3);
    for (size_t i = 0; i < 3; i++) {
        const resource_entry &image = r[i];
        EXPECT_EQ(image.type, rt_icon);
        EXPECT_EQ(image.id, i + 1);
        EXPECT_EQ(image.language, 0x0409);
        const size_t e = 6 + 16 * i, ge = 6 + 14 * i;
        // The first twelve bytes of the file's entry, then the id.
        EXPECT_TRUE(std::equal(ico.begin() + long(e), ico.begin() + long(e) + 12, group.data.begin() + long(ge)));
        EXPECT_EQ(g.u16(ge + 12, "g"), i + 1);
        const uint32_t size = file.u32(e + 8, "f"), offset = file.u32(e + 12, "f");
        EXPECT_EQ(image.data, bytes(ico.begin() + offset, ico.begin() + offset + size));
    }
}

TEST(IconResources, DamagedOrForeignFilesAreRefused)
{
    const bytes good = pe_test::make_icon({16, 32});
    // The first image's file offset, taken from its directory entry: entries start at 6 and hold
    // the size at 8 and the offset at 12.
    const uint32_t first = pe_test::get32(good, 6 + 12);
    struct damage {
        const char *name;
        std::function<void(bytes &)> apply;
        const char *expected;
    };
    // The header has its reserved field at 0, the type at 2 (2 for a cursor) and the image count
    // at 4. Two entries end the directory at 6 + 2 * 16 = 38, so an image at offset 8 lies inside
    // it. Offset 0xFFFFFFF0 plus the image's size passes 32 bits, and a sum taken in 32 bits would
    // look small and in range.
    const damage cases[] = {
        {"empty file", [](bytes &b) { b.clear(); }, "no icon directory"},
        {"reserved field set", [](bytes &b) { pe_test::put16(b, 0, 1); }, "no icon directory"},
        {"a cursor", [](bytes &b) { pe_test::put16(b, 2, 2); }, "a cursor"},
        {"a bitmap file", [](bytes &b) { b = {'B', 'M', 0, 0, 0, 0, 0, 0}; }, "no icon directory"},
        {"no image", [](bytes &b) { pe_test::put16(b, 4, 0); }, "holds no image"},
        {"directory past the end", [](bytes &b) { pe_test::put16(b, 4, 9000); }, "ends inside its directory"},
        {"image past the end", [](bytes &b) { pe_test::put32(b, 6 + 8, 1u << 20); }, "image 1 of 2 lies outside"},
        {"image inside the directory", [](bytes &b) { pe_test::put32(b, 6 + 16 + 12, 8); }, "image 2 of 2 lies outside"},
        {"offset wrapping", [](bytes &b) { pe_test::put32(b, 6 + 12, 0xFFFFFFF0u); }, "lies outside"},
        {"neither PNG nor bitmap", [first](bytes &b) { pe_test::put32(b, first, 12); }, "neither a PNG image nor a bitmap"},
        {"overlapping images", [first](bytes &b) { pe_test::put32(b, 6 + 16 + 12, first + 40); }, "overlap"},
        {"too large", [](bytes &b) { b.resize(max_icon_file_bytes + 1); }, "more than the"},
    };
    for (const damage &d : cases) {
        bytes b = good;
        d.apply(b);
        // A bitmap image begins with its header's size, 40. Without it at the new offset, the
        // image could be refused for its format and the overlap would go untested.
        if (std::string(d.name) == "overlapping images") // keep the moved image a bitmap
            pe_test::put32(b, first + 40, 40);
        expect_refused([&] { icon_resources(b, 1, 0x0409); }, d.expected, d.name);
    }

    // A PNG image is taken as it is.
    bytes png = good;
    // Only the first image's first 8 bytes become the PNG signature; the rest is still bitmap
    // data. Acceptance therefore rests on the signature and not on decoding, and the result is two
    // images and their group.
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(signature, signature + 8, png.begin() + first);
    EXPECT_EQ(icon_resources(png, 1, 0x0409).size(), 3u);
}

} // namespace
