// What a linked launcher is as a Windows image: a 64-bit GUI program with an
// 8 MiB main-thread stack that imports system DLLs only, its manifest asking
// for administrator rights and long paths, and a version resource that
// carries the product and version it was packed with. The image is read here
// with a reader of its own, not with the packer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "tests/pack/pack_common.h"
#include "tests/support/little_endian.h"

namespace {

using namespace pack_tests;
namespace le = little_endian;

struct image {
    std::string bytes;
    size_t optional_header = 0;
    std::vector<std::array<uint32_t, 4>> sections; // rva, virtual size, raw offset, raw size

    explicit image(std::string b) : bytes(std::move(b))
    {
        size_t pe = le::read(bytes, 0x3C, 4);
        if (bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
            throw std::runtime_error("no PE signature");
        size_t count = le::read(bytes, pe + 6, 2);
        size_t optional_size = le::read(bytes, pe + 20, 2);
        optional_header = pe + 24;
        size_t table = optional_header + optional_size;
        for (size_t i = 0; i < count; i++) {
            size_t s = table + 40 * i;
            sections.push_back({(uint32_t)le::read(bytes, s + 12, 4), (uint32_t)le::read(bytes, s + 8, 4),
                                (uint32_t)le::read(bytes, s + 20, 4), (uint32_t)le::read(bytes, s + 16, 4)});
        }
    }
    size_t machine() const { return le::read(bytes, optional_header - 20, 2); }
    size_t magic() const { return le::read(bytes, optional_header, 2); }
    size_t subsystem() const { return le::read(bytes, optional_header + 68, 2); }
    size_t file_alignment() const { return le::read(bytes, optional_header + 36, 4); }
    uint64_t stack_reserve() const { return le::read(bytes, optional_header + 72, 8); }
    uint32_t timestamp() const { return (uint32_t)le::read(bytes, optional_header - 16, 4); }
    size_t offset(uint32_t rva) const
    {
        for (auto &s : sections)
            if (rva >= s[0] && rva < s[0] + std::max(s[1], s[3]))
                return s[2] + (rva - s[0]);
        throw std::runtime_error("address outside every section");
    }
    std::set<std::string> imports() const
    {
        std::set<std::string> names;
        uint32_t rva = (uint32_t)le::read(bytes, optional_header + 112 + 8, 4); // data directory 1
        for (size_t d = offset(rva);; d += 20) {
            uint32_t name = (uint32_t)le::read(bytes, d + 12, 4);
            if (name == 0)
                break;
            std::string text(bytes.c_str() + offset(name));
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            names.insert(text);
        }
        return names;
    }
};

std::string utf16(const std::string &ascii)
{
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST(PackImage, GuiProgramWithSystemImportsManifestAndVersion)
{
    support::TestFolder scratch;
    make_app(scratch / "app");
    support::CommandResult r = support::run_packer({"build", scratch / "app", "-o", scratch / "app.exe", "--level", "3", "--product",
                         "Image Probe Product", "--version", "2.3.4.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    image exe(support::read_file(scratch / "app.exe"));

    EXPECT_EQ(exe.machine(), 0x8664u);
    EXPECT_EQ(exe.magic(), 0x20Bu); // PE32+
    EXPECT_EQ(exe.subsystem(), 2u); // Windows GUI: no console of its own
    EXPECT_EQ(exe.stack_reserve(), 8u * 1024 * 1024);
    EXPECT_EQ(exe.timestamp(), 0u); // nothing of the time of packing in the image
    // Page-aligned sections: the payload is mapped from the file, not copied.
    EXPECT_EQ(exe.file_alignment(), 4096u);

    // No C++ runtime, libgcc or thread library DLLs: system DLLs only, and
    // of those neither the shell library, a GUI library nor advapi32, whose
    // loads cost a run more than its own work (the token and security calls
    // come from the API sets that hold them).
    const std::set<std::string> system{"kernel32.dll", "msvcrt.dll", "ntdll.dll",
                                       "api-ms-win-security-base-l1-1-0.dll",
                                       "api-ms-win-core-processthreads-l1-1-0.dll"};
    std::set<std::string> imports = exe.imports();
    EXPECT_TRUE(imports.count("kernel32.dll"));
    for (const std::string &name : imports)
        EXPECT_TRUE(system.count(name)) << "imports " << name;

    const std::string &b = exe.bytes;
    for (const char *text : {"requireAdministrator", ">true</longPathAware>", "Microsoft.Windows.Common-Controls",
                             "version=\"6.0.0.0\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"})
        EXPECT_NE(b.find(text), std::string::npos) << "manifest lacks " << text;
    EXPECT_NE(b.find(utf16("ProductName") + std::string(2, '\0')), std::string::npos);
    EXPECT_NE(b.find(utf16("Image Probe Product")), std::string::npos);
    EXPECT_NE(b.find(utf16("2.3.4.5")), std::string::npos);
    // The fixed file version: 2.3 in the high word, 4.5 in the low one.
    std::string fixed = std::string("\xBD\x04\xEF\xFE", 4);
    size_t at = b.find(fixed);
    ASSERT_NE(at, std::string::npos) << "no fixed version record";
    EXPECT_EQ(le::read(b, at + 8, 4), (2u << 16) | 3u);
    EXPECT_EQ(le::read(b, at + 12, 4), (4u << 16) | 5u);
}

} // namespace
