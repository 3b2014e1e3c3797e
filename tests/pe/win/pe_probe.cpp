// pe_probe.exe: reports, one "key=value" line each on standard output, what
// a completed copy of itself carries, as Windows sees it: the descriptor and
// through it the payload block (its size and FNV-1a hash, read in place
// from the mapped image) and the texts; the version resource through
// GetFileVersionInfoW and VerQueryValueW; the manifest and the icon through
// the resource functions; and the optional header checksum against what
// MapFileAndCheckSumW computes for the file. Values are in the wire form of
// tests/driver/wire_text.h. Exit code 0 once every line is written, 3 when a
// call it needs fails.
#include <windows.h>

#include <imagehlp.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/driver/wire_text.h"
#include "payload/descriptor.h"

// Four report steps run in a fixed order and write each line as soon as its value is known, so
// lines already out survive a later failure. A call the report cannot do without ends in failed(),
// which adds a "failed=" line and exits with 3. The line "end=1" comes last, so a reader can tell
// a whole report from a cut one. The descriptor step reads through the mapped image, while the
// version and checksum steps open the file by its path.
extern "C" const launcher_descriptor launcher_descriptor_record;
// The linker places this symbol at the first byte of the image. Only its address is used, which
// stays right wherever the loader maps the program.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Each line goes out in its own WriteFile call and no buffer is kept here, so failed() can call
// ExitProcess at once without losing earlier lines.
void put_line(const std::string &line)
{
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void put(const char *key, const std::string &value)
{
    put_line(std::string(key) + "=" + value);
}

// The length is passed in wchar_t units, so the text needs no terminating zero.
void put_text(const std::string &key, const wchar_t *text, size_t units)
{
    put_line(key + "=" + wire::encode(std::wstring_view(text, units)));
}

// The digits are a minimum width filled with zeros: hex(2, 2) gives "02", and a longer value is
// not cut.
std::string hex(uint64_t value, int digits)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
    return buffer;
}

// The product is meant to wrap modulo 2^64. A size of 0 returns the starting value.
uint64_t fnv1a(const unsigned char *bytes, uint64_t size)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < size; i++)
        h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// The cast comes before the addition so that rva counts bytes, not whole IMAGE_DOS_HEADER
// structures. It takes offsets in the mapped image, not file offsets.
const unsigned char *at_rva(uint32_t rva)
{
    return reinterpret_cast<const unsigned char *>(&__ImageBase) + rva;
}

std::string dotted(DWORD high, DWORD low)
{
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) + "." +
           std::to_string(LOWORD(low));
}

// GetLastError is read first, because the calls that write the line could replace its value.
// Callers rely on this not returning and go on without an else.
[[noreturn]] void failed(const char *what)
{
    DWORD error = GetLastError();
    put_line(std::string("failed=") + what + " " + std::to_string(error));
    ExitProcess(3);
}

void report_descriptor()
{
    const launcher_descriptor &d = launcher_descriptor_record;
    put("layout_version", std::to_string(d.layout_version));
    // With a zero block_rva, at_rva would yield the image base itself, so the step ends before any
    // other position is used.
    if (d.block_rva == 0) {
        put("block", "none");
        return;
    }
    put("block_rva", hex(d.block_rva, 8));
    put("block_size", std::to_string(d.block_size));
    put("block_fnv", hex(fnv1a(at_rva(d.block_rva), d.block_size), 16));
    // The block lies in the mapped image: the region holding it is part
    // of the image mapping, not a private copy.
    MEMORY_BASIC_INFORMATION region;
    // The query describes the run of pages with equal attributes from the block's first page on,
    // so type and protection are those of the block's start.
    if (VirtualQuery(at_rva(d.block_rva), &region, sizeof region) == 0)
        failed("VirtualQuery");
    put("block_memory", region.Type == MEM_IMAGE ? "image" : "other");
    put("block_protect", hex(region.Protect, 2));
    put_text("target_spec", reinterpret_cast<const wchar_t *>(at_rva(d.target_spec_rva)), d.target_spec_units);
    put_text("product", reinterpret_cast<const wchar_t *>(at_rva(d.product_rva)), d.product_units);
    put_text("version", reinterpret_cast<const wchar_t *>(at_rva(d.version_rva)), d.version_units);
}

void report_version(const wchar_t *own_path)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(own_path, &ignored);
    // A size of 0 ends only this step; the resource and checksum steps still run.
    if (size == 0) {
        put("version_resource", "none");
        return;
    }
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(own_path, 0, size, data.data()))
        failed("GetFileVersionInfoW");
    // VerQueryValueW returns pointers into data, so the vector must stay alive and unchanged while
    // value is in use, and value itself is not freed.
    void *value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const VS_FIXEDFILEINFO *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
        put("file_numbers", dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
        put("product_numbers", dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
        put("file_type", std::to_string(fixed->dwFileType));
    }
    // One translation is two WORDs, language then code page, hence at least 4 bytes. Only the
    // first pair is used.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4)
        failed("VerQueryValueW Translation");
    const WORD *translation = static_cast<const WORD *>(value);
    wchar_t table[16];
    // The pair names the string table: 0x0409 and 0x04b0 give "040904b0", eight characters and a
    // terminator in a table of 16.
    swprintf(table, sizeof table / sizeof table[0], L"%04x%04x", translation[0], translation[1]);
    put("translation", wire::encode(table));
    static const wchar_t *const keys[] = {L"ProductName",    L"ProductVersion",   L"FileVersion",  L"FileDescription",
                                          L"CompanyName",    L"LegalCopyright",   L"OriginalFilename",
                                          L"InternalName"};
    for (const wchar_t *key : keys) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
        std::string name = "string." + wire::encode(key);
        // For strings the length counts characters and may include the terminator, which wcsnlen
        // drops. A missing string is reported, not treated as a failure.
        if (VerQueryValueW(data.data(), query.c_str(), &value, &length) && length > 0)
            put_text(name, static_cast<const wchar_t *>(value), wcsnlen(static_cast<const wchar_t *>(value), length));
        else
            put(name.c_str(), "(absent)");
    }
}

void report_resources()
{
    HRSRC manifest = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (manifest) {
        DWORD size = SizeofResource(nullptr, manifest);
        const unsigned char *bytes = static_cast<const unsigned char *>(LockResource(LoadResource(nullptr, manifest)));
        put("manifest_size", std::to_string(size));
        put("manifest_fnv", bytes ? hex(fnv1a(bytes, size), 16) : "unreadable");
    } else {
        put("manifest_size", "none");
    }

    // The icon as the shell would take it: the group's best entry for a
    // 32x32 icon, made into an icon from its RT_ICON data.
    HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    if (!group) {
        put("icon", "none");
        return;
    }
    BYTE *directory = static_cast<BYTE *>(LockResource(LoadResource(nullptr, group)));
    if (!directory)
        failed("LoadResource RT_GROUP_ICON");
    // The group starts with three WORDs, reserved, type and count, so index 2 is the number of
    // images.
    put("icon_count", std::to_string(reinterpret_cast<const WORD *>(directory)[2]));
    int id = LookupIconIdFromDirectoryEx(directory, TRUE, 32, 32, LR_DEFAULTCOLOR);
    // An id of 0 means no entry was chosen; it skips the lookup and ends in the same failure.
    HRSRC image = id ? FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_ICON) : nullptr;
    if (!image)
        failed("LookupIconIdFromDirectoryEx");
    DWORD size = SizeofResource(nullptr, image);
    BYTE *bytes = static_cast<BYTE *>(LockResource(LoadResource(nullptr, image)));
    HICON icon = bytes ? CreateIconFromResourceEx(bytes, size, TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR) : nullptr;
    if (!icon)
        failed("CreateIconFromResourceEx");
    ICONINFO info;
    BITMAP bitmap;
    // GetIconInfo must run first because it fills info. A monochrome icon has no colour bitmap, so
    // its mask is measured instead.
    if (!GetIconInfo(icon, &info) || !GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap))
        failed("GetIconInfo");
    put("icon", std::to_string(id) + " " + std::to_string(size) + " " + std::to_string(bitmap.bmWidth) + "x" +
                    std::to_string(bitmap.bmHeight));
    DestroyIcon(icon);
}

void report_checksum(const wchar_t *own_path)
{
    DWORD header = 0, computed = 0;
    // A failing status is written as a value rather than passed to failed(); both sums start at 0.
    DWORD status = MapFileAndCheckSumW(own_path, &header, &computed);
    put("checksum_status", std::to_string(status));
    put("header_sum", hex(header, 8));
    put("computed_sum", hex(computed, 8));
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    wchar_t own_path[4096];
    DWORD length = GetModuleFileNameW(nullptr, own_path, sizeof own_path / sizeof own_path[0]);
    // A path that does not fit is cut and returns the full buffer size, so that length counts as a
    // failure too.
    if (length == 0 || length >= sizeof own_path / sizeof own_path[0])
        failed("GetModuleFileNameW");
    report_descriptor();
    report_version(own_path);
    report_resources();
    report_checksum(own_path);
    put("end", "1");
    return 0;
}
