// mervax-pack: turns an application folder into a single launcher
// executable, writes or embeds payload blocks, and lists what a launcher or
// a block carries. The command line and the order of the work live here;
// the folder rules, the block format and the link are in their own files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "dependency_check.h"
#include "excludes.h"
#include "host_files.h"
#include "launcher_link.h"
#include "library_choice.h"
#include "output_file.h"
#include "pack_error.h"
#include "path_spec_check.h"
#include "payload_block.h"
#include "pe_image.h"
#include "text_utf.h"
#include "version_fields.h"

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
    "                      (default: the only top-level .dll exporting run_code as a function)\n"
    "  --exclude GLOB      leave out matching files and folders (repeatable); a glob\n"
    "                      without '/' matches any name on the path ('.git', '*.pdb'),\n"
    "                      one with '/' the path from APP_DIR ('docs/*.md', 'build/**')\n"
    "  --allow-missing DLL a DLL the target machines have, which the folder need not\n"
    "                      carry (repeatable)\n"
    "  --level N           zstd level 1-22 (default 19)\n"
    "  --threads N         compression threads (default: one per core; the output is the same)\n"
    "options of build and embed:\n"
    "  --product NAME      product name (version resource, {PRODUCT}; default \"Mervax Application\")\n"
    "  --version TEXT      one to four numbers 0-65535 separated by dots (version\n"
    "                      resource, {VERSION}; default 1.1.0.0)\n"
    "  --company TEXT      CompanyName of the version resource (default: none)\n"
    "  --copyright TEXT    LegalCopyright of the version resource (default: none)\n"
    "  --description TEXT  FileDescription of the version resource (default: the product)\n"
    "  --original-filename NAME  OriginalFilename (default: the output's file name)\n"
    "  --target-spec SPEC  target folder's path spec (default {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM})\n"
    "  --icon FILE.ico     the launcher's icon\n"
    "  --kit DIR           the launcher kit (default: MERVAX_KIT, or the kit beside the packer)\n"
    "all commands:\n"
    "  -o, --output FILE   the file to write\n"
    "  -q, --quiet         no progress line and no summary\n";

struct options {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;
    bool quiet = false;
};

// Options that take a value, and the commands that accept each.
const std::map<std::string, std::vector<std::string>> option_commands = {
    {"output", {"build", "block", "embed"}},       {"library", {"build", "block"}},
    {"level", {"build", "block"}},                 {"threads", {"build", "block"}},
    {"product", {"build", "embed"}},               {"version", {"build", "embed"}},
    {"target-spec", {"build", "embed"}},           {"icon", {"build", "embed"}},
    {"kit", {"build", "embed"}},                   {"exclude", {"build", "block"}},
    {"allow-missing", {"build", "block"}},         {"company", {"build", "embed"}},
    {"copyright", {"build", "embed"}},             {"description", {"build", "embed"}},
    {"original-filename", {"build", "embed"}},
};

// A command line that does not say what to do: exit status 2, where every
// other failure gives 1.
struct usage_error : pack_error {
    explicit usage_error(const std::string &message) : pack_error(message + " (see mervax-pack --help)") {}
};

// The help text with the keys a target spec may use, from the one list the
// launcher expands.
std::string help_text()
{
    std::string text = usage;
    text += "\ntarget-spec keys (case-insensitive, in braces):\n ";
    size_t column = 1;
    for (const spec_key_definition &key : spec_keys) {
        const std::string shown = std::string(" {") + key.name + "}";
        if (column + shown.size() > 78) {
            text += "\n ";
            column = 1;
        }
        text += shown;
        column += shown.size();
    }
    return text + "\n";
}

// Options that may be given more than once, each time adding one value.
const std::vector<std::string> repeatable = {"exclude", "allow-missing"};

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
            throw usage_error("unknown option " + arg);
        }
        auto known = option_commands.find(name);
        if (known == option_commands.end())
            throw usage_error("unknown option --" + name);
        const auto &commands = known->second;
        if (std::find(commands.begin(), commands.end(), o.command) == commands.end())
            throw usage_error("option --" + name + " does not apply to " + o.command);
        if (!has_value) {
            if (i + 1 >= argc)
                throw usage_error("option " + arg + " needs a value");
            value = argv[++i];
        }
        const bool many = std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
        if (!many && o.values.count(name))
            throw usage_error("option --" + name + " is given twice");
        o.values[name].push_back(value);
    }
    return o;
}

std::optional<std::string> get(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    if (it == o.values.end())
        return std::nullopt;
    return it->second.back();
}

std::vector<std::string> get_all(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    return it == o.values.end() ? std::vector<std::string>{} : it->second;
}

int number_option(const options &o, const std::string &name, int low, int high, int fallback)
{
    auto text = get(o, name);
    if (!text)
        return fallback;
    char *end = nullptr;
    long n = strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != 0 || n < low || n > high)
        throw usage_error("--" + name + " '" + *text + "': give a number from " + std::to_string(low) + " to " +
                          std::to_string(high));
    return (int)n;
}

std::string one_input(const options &o, const char *what)
{
    if (o.positional.size() != 1)
        throw usage_error(o.command + " takes one " + what);
    return o.positional[0];
}

std::string output_path(const options &o)
{
    auto out = get(o, "output");
    if (!out || out->empty())
        throw usage_error(o.command + " needs -o FILE");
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

// The version resource's fields from the options, checked before any work.
version_settings version_from(const options &o, const std::string &out)
{
    version_options given;
    given.product = get(o, "product");
    given.version = get(o, "version");
    given.company = get(o, "company");
    given.copyright = get(o, "copyright");
    given.description = get(o, "description");
    given.original_filename = get(o, "original-filename");
    return resolve_version_settings(given, out);
}

launcher_texts texts_from(const options &o, const std::string &out)
{
    const version_settings v = version_from(o, out);
    launcher_texts t;
    t.product = v.product;
    t.version = v.version;
    t.version_numbers.assign(v.numbers.begin(), v.numbers.end());
    t.target_spec = text_option(o, "target-spec", DEFAULT_TARGET_SPEC);
    check_target_spec(t.target_spec, t.product, t.version);
    t.icon = get(o, "icon");
    if (t.icon) {
        read_regular_file(*t.icon, icon_max_bytes, "icon"); // no FIFO, device or folder reaches the link
        check_icon_file(*t.icon);
    }
    return t;
}

// The inputs that the output must not be: every packed file, and the icon
// and the block of the run.
void add_input(std::vector<input_file> &inputs, const std::string &path, const std::string &shown)
{
    const file_status status = file_status_of(path, true);
    if (status.kind != file_kind::missing)
        inputs.push_back({shown, status.identity});
}

// Every DLL that the application imports, transitively, is carried or is
// the system's; a refusal names the importer and the missing DLL.
void check_folder_dependencies(const options &o, const std::vector<pack_entry> &entries)
{
    dependency_check_input input;
    std::map<std::string, const pack_entry *> by_name;
    for (const pack_entry &e : entries) {
        input.files.push_back(e.relative);
        by_name[e.relative] = &e;
    }
    input.library = entries.front().relative;
    input.allowed_missing = get_all(o, "allow-missing");
    input.read = [&](const std::string &relative) { return read_entry(*by_name.at(relative)); };
    const dependency_report report = check_dependencies(input);
    std::string first_refusal;
    for (const dependency_finding &f : report.findings) {
        if (f.severity == dependency_severity::warning)
            pack_warning(f.message);
        else if (first_refusal.empty())
            first_refusal = f.message;
        else
            fprintf(stderr, "mervax-pack: %s\n", f.message.c_str());
    }
    if (report.refused())
        throw pack_error(first_refusal);
}

std::vector<unsigned char> block_from_folder(const options &o, const std::string &out, std::string &app_dir,
                                             size_t &entry_count, uint64_t &content_bytes)
{
    app_dir = one_input(o, "application folder");
    scan_rules rules;
    rules.library = get(o, "library");
    for (const std::string &glob : get_all(o, "exclude"))
        if (std::optional<std::string> problem = rules.excludes.add(glob))
            throw usage_error("--exclude " + shown_name(glob) + ": " + *problem);
    std::vector<pack_entry> entries = scan_app_folder(app_dir, rules);
    const pack_entry &library = entries.front();
    if (auto problem = application_entry_problem(read_entry(library)))
        throw pack_error("application library " + shown_name(library.relative) + ": " + *problem);
    check_folder_dependencies(o, entries);
    std::vector<input_file> inputs;
    for (const pack_entry &e : entries)
        inputs.push_back({shown_name(e.relative) + " of the application folder", e.identity});
    if (auto icon = get(o, "icon"))
        add_input(inputs, *icon, "icon " + shown_name(*icon));
    check_output_path(out, inputs);
    compress_settings settings;
    settings.level = number_option(o, "level", 1, ZSTD_maxCLevel(), default_level);
    settings.threads = (unsigned)number_option(o, "threads", 1, 256, 0);
    settings.progress = !o.quiet && isatty(2);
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
    one_input(o, "application folder");
    std::string out = output_path(o);
    launcher_texts texts = texts_from(o, out);
    std::string kit = find_kit(get(o, "kit")); // before the long compression
    std::string app_dir;
    size_t entries;
    uint64_t content;
    std::vector<unsigned char> block = block_from_folder(o, out, app_dir, entries, content);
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
    std::vector<unsigned char> block = block_from_folder(o, out, app_dir, entries, content);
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
    launcher_texts texts = texts_from(o, out);
    std::vector<input_file> inputs;
    add_input(inputs, block_file, "block " + shown_name(block_file));
    if (texts.icon)
        add_input(inputs, *texts.icon, "icon " + shown_name(*texts.icon));
    check_output_path(out, inputs);
    struct stat info;
    if (stat(block_file.c_str(), &info) != 0)
        throw pack_error("cannot read '" + block_file + "': " + strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw pack_error("'" + block_file + "' is not a file");
    if ((uint64_t)info.st_size > max_block_bytes)
        throw pack_error("'" + block_file + "' has " + std::to_string(info.st_size) + " bytes, more than the " +
                         std::to_string(max_block_bytes) + " bytes (2 GiB) that a launcher image can carry");
    temp_folder work;
    make_launcher(o, work, block_file, (uint64_t)info.st_size, texts, out);
    if (!o.quiet)
        printf("%s: launcher around '%s' (%lld bytes)\n", out.c_str(), block_file.c_str(), (long long)info.st_size);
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
    if (!o.values.empty() || o.quiet)
        throw usage_error("list takes no options");
    std::string file = one_input(o, "file");
    // A launcher is its image and a block of at most max_block_bytes; the
    // bound keeps a device or a huge stray file from being read whole.
    std::vector<unsigned char> bytes = read_regular_file(file, max_block_bytes + (64u << 20), "file");
    const std::string not_ours = shown_name(file) + " is not a launcher or a payload block made by mervax-pack";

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
            throw pack_error(not_ours + " (a Windows image without a payload)");
        block_at = place->offset;
        block_limit = place->limit;
    }
    parsed_block block;
    try {
        block = parse_block(bytes.data() + block_at, block_limit - block_at);
    } catch (const pack_error &e) {
        // A file that is not ours gets no numbers read from it as if it were.
        if (!launcher)
            throw pack_error(not_ours);
        throw pack_error("'" + file + "': " + e.what());
    }
    if (!launcher && block.block_size != bytes.size())
        throw pack_error(not_ours + " (a block read from its start ends at byte " + std::to_string(block.block_size) +
                         " of " + std::to_string(bytes.size()) + ")");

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
        fputs("mervax-pack: no command given (see mervax-pack --help)\n", stderr);
        return 2;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (first == "--version") {
        printf("mervax-pack %s (zstd %s)\n", MERVAX_PACK_VERSION, ZSTD_versionString());
        return 0;
    }
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(help_text().c_str(), stdout);
            return 0;
        }
    install_cleanup_handlers();
    // A deep folder keeps one descriptor open per level while it is read.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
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
        throw usage_error("unknown command '" + o.command + "'");
    } catch (const usage_error &e) {
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 2;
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
