// Filling the kit's templates and running the MinGW tools. The output must
// be the same bytes for the same inputs: the linker writes no time stamp,
// the symbols (which name temporary files) are stripped, and no path of the
// temporary folder reaches the image.
#include "launcher_link.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "host_files.h"
#include "output_file.h"
#include "pack_error.h"
#include "pe_image.h"
#include "text_utf.h"

namespace {

const char *const kit_files[] = {
    "lib/liblauncher_entry.a",     "lib/liblauncher_core.a",        "lib/libzstd_decompress.a",
    "resources/launcher.manifest", "resources/version.rc.in", "resources/app_config.S.in",
};

// Libraries a launcher may import: parts of Windows itself, present on
// every installation. Anything else (a MinGW runtime DLL, say) would make
// the single file depend on files beside it.
const char *const system_libraries[] = {
    "kernel32.dll", "user32.dll", "shell32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll",
    "ole32.dll",    "oleaut32.dll", "shlwapi.dll", "bcrypt.dll", "ucrtbase.dll", "gdi32.dll",
    "comctl32.dll", "psapi.dll",  "version.dll", "userenv.dll", "kernelbase.dll", "rpcrt4.dll",
};

bool complete_kit(const std::string &dir)
{
    for (const char *f : kit_files)
        if (file_status_of(dir + "/" + f, true).kind != file_kind::regular)
            return false;
    return true;
}

std::string packer_folder()
{
    const std::string path = own_program_path();
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string read_text_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw pack_error("cannot read '" + path + "': " + strerror(errno));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush())
        throw pack_error("cannot write '" + path + "'");
}

std::string fill_template(const std::string &path, const std::vector<std::pair<std::string, std::string>> &values)
{
    std::string text = read_text_file(path);
    for (const auto &[key, value] : values) {
        std::string marker = "@" + key + "@";
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
    }
    std::smatch left;
    if (std::regex_search(text, left, std::regex("@[A-Z_]+@")))
        throw pack_error("kit template '" + path + "' has the placeholder " + left.str() +
                         ", which this packer does not fill (kit and packer differ in version)");
    return text;
}

// "0x41,0x42,0" style list of UTF-16 units for an assembler .short
// directive, ending in the NUL.
std::string utf16_unit_list(const std::u16string &text)
{
    std::string out;
    for (char16_t unit : text) {
        out += std::to_string(static_cast<unsigned>(unit));
        out += ',';
    }
    out += '0';
    return out;
}

// Text inside a double-quoted string of the GNU assembler.
std::string assembler_quoted(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Text inside a double-quoted string of a resource script: a doubled quote
// stands for one, and the backslash starts an escape.
std::string rc_quoted(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "\"\"";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::string absolute(const std::string &path)
{
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::u8path(path), ec);
    if (ec)
        throw pack_error("cannot read the current folder: " + ec.message());
    return full.u8string();
}

std::string tool_prefix()
{
    const char *prefix = getenv("MERVAX_MINGW_PREFIX");
    return prefix ? prefix : "x86_64-w64-mingw32-";
}

// Runs one step of the link; on failure, the line names the step and quotes
// the tool's first complaint.
void run_step(const std::string &what, const std::vector<std::string> &argv, const std::string &log_path)
{
    int status = run_tool(argv, log_path);
    if (status == 0)
        return;
    std::string first;
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) {
        if (first.empty() && !line.empty())
            first = line;
        if (line.find("error") != std::string::npos || line.find("cannot") != std::string::npos) {
            first = line;
            break;
        }
    }
    throw pack_error(what + " failed (" + argv[0] + (status < 0 ? " could not run" : " exit " + std::to_string(status)) +
                     ")" + (first.empty() ? "" : ": " + first));
}

} // namespace

std::string find_kit(const std::optional<std::string> &kit_option)
{
    std::vector<std::string> tried;
    if (kit_option) {
        if (complete_kit(*kit_option))
            return absolute(*kit_option);
        throw pack_error("--kit '" + *kit_option + "' is not a complete launcher kit (it needs lib/ and resources/ "
                         "as the Windows build lays them out)");
    }
    if (const char *env = getenv("MERVAX_KIT"); env && *env) {
        if (complete_kit(env))
            return absolute(env);
        throw pack_error(std::string("MERVAX_KIT '") + env + "' is not a complete launcher kit");
    }
    std::string here = packer_folder();
    for (const std::string &candidate : {here + "/kit", here + "/../share/mervax-onefile/kit"}) {
        if (complete_kit(candidate))
            return candidate;
        tried.push_back(candidate);
    }
    throw pack_error("no launcher kit found (looked in " + tried[0] + " and " + tried[1] +
                     "): build it with `make build`, or name it with --kit DIR or MERVAX_KIT");
}

void check_icon_file(const std::string &path)
{
    std::vector<unsigned char> bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const pack_error &) {
        throw pack_error("--icon '" + path + "': " + strerror(errno));
    }
    // ICONDIR: reserved 0, type 1, count; then 16-byte entries whose data
    // must lie inside the file.
    bool ok = bytes.size() >= 6 && le16(bytes.data()) == 0 && le16(bytes.data() + 2) == 1 &&
              le16(bytes.data() + 4) > 0 && bytes.size() >= 6 + 16 * (size_t)le16(bytes.data() + 4);
    for (size_t i = 0; ok && i < le16(bytes.data() + 4); i++) {
        const unsigned char *e = bytes.data() + 6 + 16 * i;
        uint64_t size = le32(e + 8), offset = le32(e + 12);
        ok = size > 0 && offset + size <= bytes.size();
    }
    if (!ok)
        throw pack_error("--icon '" + path + "': not a Windows icon (.ico) file");
}

std::string link_launcher(const std::string &kit, const std::string &work_dir, const std::string &block_file,
                          uint64_t block_size, const launcher_texts &texts)
{
    const std::string prefix = tool_prefix();
    const std::string log = work_dir + "/tool.log";
    const std::string resources = kit + "/resources";

    std::string config = fill_template(resources + "/app_config.S.in",
                                       {{"BLOCK_FILE", assembler_quoted(absolute(block_file))},
                                        {"BLOCK_SIZE", std::to_string(block_size)},
                                        {"TARGET_SPEC_UNITS", utf16_unit_list(texts.target_spec)},
                                        {"PRODUCT_UNITS", utf16_unit_list(texts.product)},
                                        {"VERSION_UNITS", utf16_unit_list(texts.version)}});
    write_text_file(work_dir + "/app_config.S", config);

    std::string commas;
    for (uint16_t n : texts.version_numbers)
        commas += (commas.empty() ? "" : ",") + std::to_string(n);
    std::string icon_line;
    if (texts.icon)
        icon_line = "1 ICON \"" + rc_quoted(absolute(*texts.icon)) + "\"";
    std::string rc = fill_template(resources + "/version.rc.in",
                                   {{"MANIFEST", rc_quoted(resources + "/launcher.manifest")},
                                    {"ICON_LINE", icon_line},
                                    {"VERSION", rc_quoted(utf16_to_utf8(texts.version))},
                                    {"VERSION_COMMAS", commas},
                                    {"PRODUCT", rc_quoted(utf16_to_utf8(texts.product))}});
    write_text_file(work_dir + "/version.rc", rc);

    run_step("assembling the build-time values",
             {prefix + "gcc", "-c", "-x", "assembler-with-cpp", work_dir + "/app_config.S", "-o", work_dir + "/app_config.o"},
             log);
    run_step("compiling the version resource",
             {prefix + "windres", "--preprocessor=" + prefix + "gcc", "--preprocessor-arg=-E",
              "--preprocessor-arg=-xc-header", "--preprocessor-arg=-DRC_INVOKED", "-c", "65001", "-O", "coff",
              "-i", work_dir + "/version.rc", "-o", work_dir + "/version.o"},
             log);
    const std::string exe = work_dir + "/launcher.exe";
    // The entry library is taken whole: the C runtime's start-up code, which
    // comes later on the command line, is what asks for wWinMain. Sections
    // aligned to pages in the file let the loader map the payload from the
    // file instead of copying it into each instance's private memory.
    run_step("linking the launcher",
             {prefix + "g++", "-municode", "-mwindows", "-static", "-static-libgcc", "-static-libstdc++",
              "-Wl,--stack,8388608", "-Wl,--no-insert-timestamp", "-Wl,--file-alignment,4096", "-s", "-o", exe, work_dir + "/app_config.o",
              work_dir + "/version.o", "-L" + kit + "/lib", "-Wl,--whole-archive", "-llauncher_entry",
              "-Wl,--no-whole-archive", "-llauncher_core", "-lzstd_decompress"},
             log);

    std::vector<unsigned char> image_bytes = read_whole_file(exe);
    try {
        pe_image image(image_bytes);
        for (std::string name : image.imported_libraries()) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return (char)tolower(c); });
            bool system = lower.rfind("api-ms-win-", 0) == 0 ||
                          std::find(std::begin(system_libraries), std::end(system_libraries), lower) !=
                              std::end(system_libraries);
            if (!system)
                throw pack_error("the linked launcher imports " + name +
                                 ", which is not part of Windows: the kit or the toolchain links a runtime DLL");
        }
    } catch (const pe_format_error &e) {
        throw pack_error(std::string("the linker wrote no usable image: ") + e.what());
    }
    return exe;
}
