// mervax-pack: turns an application folder into a single launcher
// executable, writes or embeds payload blocks, and lists what a launcher or
// a block carries. The command line and the order of the work live here;
// the folder rules, the block format and the link are in their own files.
#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zstd.h>

#include "app_folder.h"
#include "host_files.h"
#include "launcher_link.h"
#include "output_file.h"
#include "pack_error.h"
#include "path_spec_check.h"
#include "payload_block.h"
#include "pe_image.h"
#include "text_utf.h"

#ifndef MERVAX_PACK_VERSION
#define MERVAX_PACK_VERSION "0"
#endif

namespace {

const char *const default_product = "Mervax Application";

const char usage[] =
    "usage:\n"
    "  mervax-pack build APP_DIR -o OUT.exe [options]   pack a folder into a launcher\n"
    "  mervax-pack block APP_DIR -o BLOCK.bin [options] write the payload block alone\n"
    "  mervax-pack embed BLOCK.bin -o OUT.exe [options] link a launcher around a block as it is\n"
    "  mervax-pack list FILE                            show what a launcher or block carries\n"
    "  mervax-pack --help | --version\n"
    "\n"
    "options of build and block:\n"
    "  --library REL       the application library, relative to APP_DIR\n"
    "                      (default: the folder's only top-level .dll)\n"
    "  --level N           zstd level 1-22 (default 19)\n"
    "  --threads N         compression threads (default: one per core; the output is the same)\n"
    "options of build and embed:\n"
    "  --product NAME      product name (version resource, {PRODUCT}; default \"Mervax Application\")\n"
    "  --version TEXT      version text (version resource, {VERSION}; default 1.1.0.0)\n"
    "  --target-spec SPEC  target folder's path spec (default {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM})\n"
    "  --icon FILE.ico     the launcher's icon\n"
    "  --kit DIR           the launcher kit (default: MERVAX_KIT, or the kit beside the packer)\n"
    "all commands:\n"
    "  -o, --output FILE   the file to write\n"
    "  -q, --quiet         no progress line and no summary\n";

struct options {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    bool quiet = false;
};

// Options that take a value, and the commands that accept each.
const std::map<std::string, std::vector<std::string>> option_commands = {
    {"output", {"build", "block", "embed"}},       {"library", {"build", "block"}},
    {"level", {"build", "block"}},                 {"threads", {"build", "block"}},
    {"product", {"build", "embed"}},               {"version", {"build", "embed"}},
    {"target-spec", {"build", "embed"}},           {"icon", {"build", "embed"}},
    {"kit", {"build", "embed"}},
};

options parse_command_line(int argc, char **argv)
{
    options o;
    o.command = argv[1];
    bool only_positional = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (only_positional || arg.empty() || arg[0] != '-' || arg == "-") {
            o.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positional = true;
            continue;
        }
        if (arg == "-q" || arg == "--quiet") {
            o.quiet = true;
            continue;
        }
        std::string name, value;
        bool has_value = false;
        if (arg == "-o") {
            name = "output";
        } else if (arg.rfind("--", 0) == 0) {
            name = arg.substr(2);
            if (size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                has_value = true;
            }
        } else {
            throw pack_error("unknown option " + arg + " (see mervax-pack --help)");
        }
        auto known = option_commands.find(name);
        if (known == option_commands.end())
            throw pack_error("unknown option --" + name + " (see mervax-pack --help)");
        const auto &commands = known->second;
        if (std::find(commands.begin(), commands.end(), o.command) == commands.end())
            throw pack_error("option --" + name + " does not apply to " + o.command);
        if (!has_value) {
            if (i + 1 >= argc)
                throw pack_error("option " + arg + " needs a value");
            value = argv[++i];
        }
        if (o.values.count(name))
            throw pack_error("option --" + name + " is given twice");
        o.values[name] = value;
    }
    return o;
}

std::optional<std::string> get(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    if (it == o.values.end())
        return std::nullopt;
    return it->second;
}

int number_option(const options &o, const std::string &name, int low, int high, int fallback)
{
    auto text = get(o, name);
    if (!text)
        return fallback;
    char *end = nullptr;
    long n = strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != 0 || n < low || n > high)
        throw pack_error("--" + name + " '" + *text + "': give a number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return (int)n;
}

std::string one_input(const options &o, const char *what)
{
    if (o.positional.size() != 1)
        throw pack_error(o.command + " takes one " + what + " (see mervax-pack --help)");
    return o.positional[0];
}

std::string output_path(const options &o)
{
    auto out = get(o, "output");
    if (!out || out->empty())
        throw pack_error(o.command + " needs -o FILE");
    return *out;
}

std::u16string text_option(const options &o, const std::string &name, const char *fallback)
{
    std::string text = get(o, name).value_or(fallback);
    auto units = utf8_to_utf16(text);
    if (!units)
        throw pack_error("--" + name + ": the text is not valid UTF-8");
    return *units;
}

launcher_texts texts_from(const options &o)
{
    launcher_texts t;
    t.product = text_option(o, "product", default_product);
    t.version = text_option(o, "version", DEFAULT_VERSION_TEXT);
    t.target_spec = text_option(o, "target-spec", DEFAULT_TARGET_SPEC);
    check_product_name(t.product);
    t.version_numbers = check_version_text(t.version);
    check_target_spec(t.target_spec, t.product, t.version);
    t.icon = get(o, "icon");
    if (t.icon)
        check_icon_file(*t.icon);
    return t;
}

std::vector<unsigned char> block_from_folder(const options &o, std::string &app_dir, size_t &entry_count,
                                             uint64_t &content_bytes)
{
    app_dir = one_input(o, "application folder");
    std::vector<pack_entry> entries = scan_app_folder(app_dir, get(o, "library"));
    const pack_entry &library = entries.front();
    if (auto problem = application_library_problem(read_entry(library)))
        throw pack_error("application library " + shown_name(library.relative) + ": " + *problem);
    compress_settings settings;
    settings.level = number_option(o, "level", 1, ZSTD_maxCLevel(), default_level);
    settings.threads = (unsigned)number_option(o, "threads", 1, 256, 0);
    settings.progress = !o.quiet && error_stream_is_terminal();
    entry_count = entries.size();
    content_bytes = 0;
    for (const pack_entry &e : entries)
        content_bytes += e.size;
    return build_block(entries, settings);
}

void make_launcher(const options &o, const temp_folder &work, const std::string &block_file, uint64_t block_size,
                   const launcher_texts &texts, const std::string &out)
{
    std::string kit = find_kit(get(o, "kit"));
    std::string exe = link_launcher(kit, work.path(), block_file, block_size, texts);
    copy_file_atomically(exe, out, true);
}

int command_build(const options &o)
{
    std::string out = output_path(o);
    launcher_texts texts = texts_from(o);
    std::string kit = find_kit(get(o, "kit")); // before the long compression
    std::string app_dir;
    size_t entries;
    uint64_t content;
    std::vector<unsigned char> block = block_from_folder(o, app_dir, entries, content);
    temp_folder work;
    std::string block_file = work.path() + "/payload.bin";
    write_file_atomically(block_file, block, false);
    std::string exe = link_launcher(kit, work.path(), block_file, block.size(), texts);
    copy_file_atomically(exe, out, true);
    if (!o.quiet)
        printf("%s: %zu files, %llu bytes packed into a block of %zu bytes\n", out.c_str(), entries,
               (unsigned long long)content, block.size());
    return 0;
}

int command_block(const options &o)
{
    std::string out = output_path(o);
    std::string app_dir;
    size_t entries;
    uint64_t content;
    std::vector<unsigned char> block = block_from_folder(o, app_dir, entries, content);
    write_file_atomically(out, block, false);
    if (!o.quiet)
        printf("%s: %zu files, %llu bytes in a block of %zu bytes\n", out.c_str(), entries,
               (unsigned long long)content, block.size());
    return 0;
}

int command_embed(const options &o)
{
    std::string block_file = one_input(o, "block file");
    std::string out = output_path(o);
    launcher_texts texts = texts_from(o);
    const file_status info = file_status_of(block_file, true);
    if (info.kind == file_kind::missing)
        throw pack_error("cannot read '" + block_file + "': " + strerror(ENOENT));
    if (info.kind != file_kind::regular)
        throw pack_error("'" + block_file + "' is not a file");
    if (info.size > max_block_bytes)
        throw pack_error("'" + block_file + "' has " + std::to_string(info.size) + " bytes, more than the " +
                         std::to_string(max_block_bytes) + " bytes (2 GiB) that a launcher image can carry");
    temp_folder work;
    make_launcher(o, work, block_file, info.size, texts, out);
    if (!o.quiet)
        printf("%s: launcher around '%s' (%lld bytes)\n", out.c_str(), block_file.c_str(), (long long)info.size);
    return 0;
}

std::string utf8(const std::u16string &text) { return utf16_to_utf8(text); }

// Reads a NUL-terminated UTF-16LE text at offset; nothing when it runs past
// the limit.
std::optional<std::u16string> text_at(const std::vector<unsigned char> &bytes, size_t offset, size_t limit)
{
    std::u16string text;
    for (size_t at = offset; at + 2 <= limit && text.size() < 4096; at += 2) {
        char16_t unit = (char16_t)le16(bytes.data() + at);
        if (unit == 0)
            return text;
        text.push_back(unit);
    }
    return std::nullopt;
}

int command_list(const options &o)
{
    if (!o.values.empty())
        throw pack_error("list takes no options");
    std::string file = one_input(o, "file");
    std::vector<unsigned char> bytes = read_whole_file(file);

    size_t block_at = 0, block_limit = bytes.size();
    bool launcher = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
    std::optional<pe_image> image;
    if (launcher) {
        try {
            image.emplace(bytes);
        } catch (const pe_format_error &e) {
            throw pack_error("'" + file + "': " + e.what());
        }
        std::optional<block_place> place = find_payload_block(bytes, *image);
        if (!place)
            throw pack_error("'" + file + "' is a Windows image without a payload (no payload marker)");
        block_at = place->offset;
        block_limit = place->limit;
    }
    parsed_block block;
    const std::string holds_none = "'" + file + "' holds no payload block: ";
    try {
        block = parse_block(bytes.data() + block_at, block_limit - block_at);
    } catch (const pack_error &e) {
        throw pack_error((launcher ? "'" + file + "': " : holds_none) + e.what());
    }
    if (!launcher && block.block_size != bytes.size())
        throw pack_error(holds_none + "a block read from its start ends at byte " + std::to_string(block.block_size) +
                         " of " + std::to_string(bytes.size()));

    printf("payload block: %llu bytes (index %llu, stream %llu), %zu entries\n",
           (unsigned long long)block.block_size, (unsigned long long)block.index_length,
           (unsigned long long)block.stream_length, block.entries.size());
    printf("%5s %14s  %s\n", "flags", "size", "name");
    uint64_t total = 0;
    for (const block_entry &e : block.entries) {
        printf("%5u %14llu  %s%s\n", e.flags, (unsigned long long)e.size, utf8(e.name).c_str(),
               e.second ? ("  [second string: " + utf8(*e.second) + "]").c_str() : "");
        total += e.size;
    }
    printf("content: %llu bytes\n", (unsigned long long)total);
    if (block.frame.readable)
        printf("stream: zstd frame, window %llu bytes, checksum %s, content size %s\n",
               (unsigned long long)block.frame.window_size, block.frame.checksum ? "yes" : "no",
               block.frame.content_size ? std::to_string(*block.frame.content_size).c_str() : "absent");
    else
        printf("stream: %s\n", block.frame.problem.c_str());

    if (launcher) {
        // app_config: the block, its size (8-aligned quad), then the three texts.
        size_t size_at = (block_at + block.block_size + 7) & ~(size_t)7;
        if (size_at + 8 <= block_limit) {
            uint64_t recorded = le64(bytes.data() + size_at);
            if (recorded != block.block_size)
                printf("warning: the launcher records a block size of %llu bytes\n", (unsigned long long)recorded);
            size_t at = size_at + 8;
            const char *labels[] = {"target spec", "product", "version"};
            for (const char *label : labels) {
                auto text = text_at(bytes, at, block_limit);
                if (!text)
                    break;
                printf("%s: %s\n", label, utf8(*text).c_str());
                at += 2 * (text->size() + 1);
            }
        }
        try {
            pe_image::version_info info = image->version_resource();
            for (const char16_t *key : {u"ProductName", u"ProductVersion", u"FileVersion"})
                if (auto it = info.strings.find(key); it != info.strings.end())
                    printf("resource %s: %s\n", utf8(key).c_str(), utf8(it->second).c_str());
            if (info.file_version)
                printf("resource file version: %u,%u,%u,%u\n", (*info.file_version)[0], (*info.file_version)[1],
                       (*info.file_version)[2], (*info.file_version)[3]);
        } catch (const pe_format_error &e) {
            printf("resource: %s\n", e.what());
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs(usage, stderr);
        return 2;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        fputs(usage, stdout);
        return 0;
    }
    if (first == "--version") {
        printf("mervax-pack %s (zstd %s)\n", MERVAX_PACK_VERSION, ZSTD_versionString());
        return 0;
    }
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        }
    install_cleanup_handlers();
    try {
        options o = parse_command_line(argc, argv);
        if (o.command == "build")
            return command_build(o);
        if (o.command == "block")
            return command_block(o);
        if (o.command == "embed")
            return command_embed(o);
        if (o.command == "list")
            return command_list(o);
        throw pack_error("unknown command '" + o.command + "' (see mervax-pack --help)");
    } catch (const pack_error &e) {
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 1;
    }
}
