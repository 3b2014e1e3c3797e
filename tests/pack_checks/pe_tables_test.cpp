// PE table reading: real MinGW-built DLLs, the test writer's images checked
// by objdump, delay-import descriptors of both versions, and damaged files,
// which must give pe_format_error and nothing worse.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "check_support.h"
#include "tools/pack/dependencies/pe_dependencies.h"
#include "tiny_pe.h"

namespace {

using names = std::vector<std::string>;

TEST(PeTables, MinGWLibraryImportsAndEntryKinds)
{
    // The fixtures are DLLs built by MinGW's own linker, so this test checks the reader against
    // tables that the tests' image writer had no part in.
    std::vector<unsigned char> app = fixture_dll("pc_app.dll");
    pe_tables t(app);
    EXPECT_EQ(t.machine(), pe_machine_amd64);
    EXPECT_TRUE(t.is_dll());
    EXPECT_TRUE(t.is_pe32_plus());
    // The comparison is exact in order and letter case: names come back in the order of the import
    // table, and PcDep.DLL keeps its mixed case. A reader that folded case or sorted the list
    // would fail here.
    EXPECT_EQ(t.imported_libraries(), (names{"KERNEL32.dll", "msvcrt.dll", "PcDep.DLL"}));
    EXPECT_TRUE(t.delay_loaded_libraries().empty());
    EXPECT_EQ(t.export_named("run_code"), export_kind::function);
    // One letter less and one character more than the real name. A lookup that compared only a
    // common prefix would find run_code for one of the two, so both must come back absent.
    EXPECT_EQ(t.export_named("run_cod"), export_kind::absent);
    EXPECT_EQ(t.export_named("run_code2"), export_kind::absent);

    std::vector<unsigned char> data = fixture_dll("pc_data_entry.dll");
    // An export table holds only a name and an RVA, with no mark for code or data. The kind
    // therefore has to come from where the RVA leads: into code, into data, or back into the
    // export directory for a forward.
    EXPECT_EQ(pe_tables(data).export_named("run_code"), export_kind::data);
    std::vector<unsigned char> forward = fixture_dll("pc_forward.dll");
    EXPECT_EQ(pe_tables(forward).export_named("run_code"), export_kind::forwarded);
    std::vector<unsigned char> dep = fixture_dll("PcDep.DLL");
    EXPECT_EQ(pe_tables(dep).export_named("dep_value"), export_kind::function);
    EXPECT_EQ(pe_tables(dep).export_named("run_code"), export_kind::absent);
}

std::string objdump_p(const std::vector<unsigned char> &bytes)
{
    // Declared before the pipe, so it is destroyed after it. pclose waits for objdump to end, and
    // only then can the folder and the image in it go away.
    scratch_folder dir;
    write_bytes(dir / "tiny.dll", bytes);
    // Standard error goes into the same text, so a complaint by objdump shows up in the dump that
    // a failed check prints.
    std::string command = "x86_64-w64-mingw32-objdump -p '" + (dir / "tiny.dll") + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    size_t n;
    // When popen fails the pipe is null, the loop is skipped and the result is empty. The searches
    // in the caller then fail, so a missing tool cannot pass for a good image.
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        out.append(buffer, n);
    return out;
}

// objdump reads the test writer's images as the writer meant them, so what
// the reader makes of them is not a private agreement between the two.
TEST(PeTables, TestImagesReadTheSameByObjdump)
{
    tiny_pe_spec spec;
    spec.imports = {"zlib1.dll", "KERNEL32.dll"};
    spec.exports = {{tiny_export::code, "run_code", ""}, {tiny_export::forward, "other", "zlib1.deflate"}};
    // The same bytes go to objdump and to pe_tables, so both sets of checks below speak of one
    // image.
    const std::vector<unsigned char> image = make_tiny_pe(spec).bytes;
    const std::string dump = objdump_p(image);
    EXPECT_NE(dump.find("DLL Name: zlib1.dll"), std::string::npos) << dump;
    EXPECT_NE(dump.find("DLL Name: KERNEL32.dll"), std::string::npos) << dump;
    EXPECT_NE(dump.find("run_code"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Forwarder RVA -- zlib1.deflate"), std::string::npos) << dump;
    pe_tables t(image);
    EXPECT_EQ(t.imported_libraries(), (names{"zlib1.dll", "KERNEL32.dll"}));
    EXPECT_EQ(t.export_named("run_code"), export_kind::function);
    EXPECT_EQ(t.export_named("other"), export_kind::forwarded);
}

TEST(PeTables, DelayImportsOfBothDescriptorVersions)
{
    tiny_pe_spec spec;
    spec.delay_imports = {"late.dll", "WINHTTP.dll"};
    spec.exports = {{tiny_export::data, "run_code", ""}};
    std::vector<unsigned char> v2 = make_tiny_pe(spec).bytes;
    EXPECT_EQ(pe_tables(v2).delay_loaded_libraries(), (names{"late.dll", "WINHTTP.dll"}));
    // This image has no import table at all, its directory entry being zero. That must read as an
    // empty list and not as damage.
    EXPECT_TRUE(pe_tables(v2).imported_libraries().empty());
    EXPECT_EQ(pe_tables(v2).export_named("run_code"), export_kind::data);

    // Old linkers wrote addresses, not RVAs, in 32-bit images.
    spec.machine = 0x14C;
    // With machine 0x14C the writer uses image base 0x10000000, so a name at RVA 0x2050 is stored
    // as 0x10002050. The reader has to subtract the base when the descriptor's version bit is
    // clear, and must then give the same names as for version 2.
    spec.delay_rva_based = false;
    std::vector<unsigned char> v1 = make_tiny_pe(spec).bytes;
    pe_tables t(v1);
    EXPECT_FALSE(t.is_pe32_plus());
    EXPECT_EQ(t.machine(), 0x14C);
    EXPECT_EQ(t.delay_loaded_libraries(), (names{"late.dll", "WINHTTP.dll"}));
}

// Each reader, with any pe_format_error turned into false.
bool reads(const std::vector<unsigned char> &bytes, std::string *error = nullptr)
{
    // Only pe_format_error is caught. Another exception leaves the function and fails the calling
    // test, which is how the rule that damage gives this error alone is enforced.
    try {
        pe_tables t(bytes);
        // The results are dropped because only throwing matters. The order decides which error is
        // reported when several tables are damaged: imports first, then delay imports, then
        // exports.
        t.imported_libraries();
        t.delay_loaded_libraries();
        t.export_named("run_code");
        return true;
    } catch (const pe_format_error &e) {
        if (error)
            *error = e.what();
        return false;
    }
}

TEST(PeTables, DamagedTablesAreRefused)
{
    tiny_pe_spec spec;
    spec.imports = {"a.dll"};
    spec.delay_imports = {"b.dll"};
    spec.exports = {{tiny_export::code, "run_code", ""}};
    const tiny_pe base = make_tiny_pe(spec);
    // The undamaged image must read without an error. Otherwise the refusals below could come from
    // the base image and would prove nothing about the damage.
    ASSERT_TRUE(reads(base.bytes));
    // The image's sections end a little above RVA 0x2000, so this RVA lies in none of them.
    const uint32_t beyond = 0x7FFF0000;
    struct damage {
        const char *name;
        std::function<void(std::vector<unsigned char> &)> apply;
        const char *error;
    };
    // Directory entry i lies at directories + 8 * i, RVA first: 0 exports, 1 imports, 13 delay
    // imports. Clearing the first word of a delay descriptor turns it into version 1, and its name
    // RVA near 0x2000 is then read as an address below the base 0x180000000. An address count of 0
    // leaves the name's ordinal index 0 with nothing to point at.
    const damage cases[] = {
        {"import table outside every section", [&](auto &b) { put32(b, base.directories + 8, beyond); }, "import table"},
        {"import name outside", [&](auto &b) { put32(b, base.import_table + 12, beyond); }, "imported DLL name"},
        {"delay table outside", [&](auto &b) { put32(b, base.directories + 13 * 8, beyond); }, "delay-import table"},
        {"delay name outside", [&](auto &b) { put32(b, base.delay_table + 4, beyond); }, "delay-loaded DLL name"},
        {"version 1 name below the image base", [&](auto &b) { put32(b, base.delay_table, 0); },
         "below the image"},
        {"export directory outside", [&](auto &b) { put32(b, base.directories, beyond); }, "export directory"},
        {"export name count past the section", [&](auto &b) { put32(b, base.export_directory + 24, 0xFFFFFFFF); },
         "export name table"},
        {"export function count past the section",
         [&](auto &b) { put32(b, base.export_directory + 20, 0x40000000); }, "export address table"},
        {"export ordinal past the address table", [&](auto &b) { put32(b, base.export_directory + 20, 0); },
         "points past"},
        {"unknown optional header", [&](auto &b) { put16(b, 0x80 + 24, 0x999); }, "optional header"},
        {"optional header too short for its directories",
         [&](auto &b) {
             put16(b, 0x80 + 6, 0); // no sections, so that the header check comes first
             // A PE32+ optional header has its directories from byte 112 on, so one of 100 bytes
             // ends before the first of them.
             put16(b, 0x80 + 20, 100);
         },
         "truncated PE optional header"},
        {"section data past the end", [&](auto &b) { put32(b, base.section_table + 40 + 16, 0x100000); },
         "past the end"},
        {"no PE signature", [&](auto &b) { put32(b, 0x3C, 0xFFFFFFF0); }, "PE signature"},
    };
    for (const damage &d : cases) {
        // Each case starts from a fresh copy, so damages do not add up. The offsets are still
        // taken from the base image.
        std::vector<unsigned char> bytes = base.bytes;
        d.apply(bytes);
        std::string error;
        EXPECT_FALSE(reads(bytes, &error)) << d.name;
        // The message has to name the expected table. A refusal by some other check would
        // otherwise hide that the intended one does not work.
        EXPECT_NE(error.find(d.error), std::string::npos) << d.name << ": " << error;
    }
}

TEST(PeTables, NamesAreBoundedAndTablesEndWhereTheLoaderStops)
{
    tiny_pe_spec spec;
    // The first name is exactly as long as the limit, its last 4 bytes being the extension, and
    // must be read. The letter inserted below makes it one byte too long.
    spec.imports = {std::string(pe_max_library_name_bytes - 4, 'x') + ".dll", "next.dll"};
    EXPECT_TRUE(reads(make_tiny_pe(spec).bytes));
    spec.imports.front().insert(0, "y");
    std::string error;
    EXPECT_FALSE(reads(make_tiny_pe(spec).bytes, &error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;

    // A descriptor without an address table ends the import table, as it
    // ends the loader's walk: what follows is not an import.
    spec.imports = {"first.dll", "second.dll"};
    tiny_pe cut = make_tiny_pe(spec);
    // Import descriptors are 20 bytes long with the address table's RVA at byte 16, so this clears
    // that field in the second one. Its name stays in place and would still be readable.
    put32(cut.bytes, cut.import_table + 20 + 16, 0);
    EXPECT_EQ(pe_tables(cut.bytes).imported_libraries(), (names{"first.dll"}));

    // A directory count far beyond the header's room reads only what fits.
    tiny_pe many = make_tiny_pe(spec);
    // The count lies in the 4 bytes before the directory array. The optional header has room for
    // (240 - 112) / 8 = 16 entries, so the reader must take the smaller of the two and not trust
    // the count.
    put32(many.bytes, many.directories - 4, 0xFFFFFFFF);
    EXPECT_EQ(pe_tables(many.bytes).imported_libraries(), (names{"first.dll", "second.dll"}));
}

// Every prefix and every single-byte change of the headers and tables: the
// reader either reads or refuses, and (under the sanitizers this test is
// built with) never reads outside the file.
TEST(PeTables, EveryTruncationAndByteChangeIsReadOrRefused)
{
    tiny_pe_spec spec;
    spec.imports = {"a.dll", "KERNEL32.dll"};
    spec.delay_imports = {"late.dll"};
    spec.exports = {{tiny_export::code, "run_code", ""}, {tiny_export::forward, "f", "a.g"}};
    const tiny_pe base = make_tiny_pe(spec);
    // Cut anywhere, the last section no longer lies inside the file.
    for (size_t size = 0; size < base.bytes.size(); size++) {
        std::vector<unsigned char> cut(base.bytes.begin(), base.bytes.begin() + (std::ptrdiff_t)size);
        EXPECT_FALSE(reads(cut)) << "cut to " << size << " bytes";
    }
    std::vector<size_t> offsets;
    // The two section headers take 80 bytes. The padding after them and the filler code in .text
    // are left out, since changes there would only repeat the same result.
    for (size_t i = 0; i < base.section_table + 80; i++)
        offsets.push_back(i);
    for (size_t i = base.rdata_raw; i < base.bytes.size(); i++)
        offsets.push_back(i);
    size_t refused = 0;
    for (size_t at : offsets)
        for (unsigned char value : {(unsigned char)0x00, (unsigned char)0x7F, (unsigned char)0xFF}) {
            // A value may equal the byte already there. The image is then unchanged and reads,
            // which is why only the total of refusals is checked and not each change.
            std::vector<unsigned char> changed = base.bytes;
            changed[at] = value;
            if (!reads(changed))
                refused++;
        }
    EXPECT_GT(refused, 0u); // the changes reach what the reader checks
}

} // namespace
