// mervax-pack: turns an application folder into a single launcher
// executable, writes or embeds payload blocks, and lists what a launcher or
// a block carries. The command line and the order of the work live here;
// the folder rules, the block format and the image writer are in their own
// files. A launcher is the prebuilt launcher that this packer carries,
// completed with the block and the settings: no tool is run.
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
#include "output_file.h"
#include "pack_error.h"
#include "path_spec_check.h"
#include "payload_block.h"
#include "pe_image.h"
#include "pe_writer.h"
#include "prebuilt_launcher.h"
#include "resource_tree.h"
#include "text_utf.h"

#ifndef MERVAX_PACK_VERSION
// Stands in when the build defines no MERVAX_PACK_VERSION. It is shown by --version alone and has
// nothing to do with the version text put into a launcher.
#define MERVAX_PACK_VERSION "0"
#endif

namespace {

// The usage text below spells out this name, the default version, the default target spec and the
// default level by hand, while the code takes them from constants. Change a default in both
// places, or the help will be wrong.
const char *const default_product = "Mervax Application";

const char usage[] =
    "usage:\n"
    "  mervax-pack build APP_DIR -o OUT.exe [options]   pack a folder into a launcher\n"
    "  mervax-pack block APP_DIR -o BLOCK.bin [options] write the payload block alone\n"
    "  mervax-pack embed BLOCK.bin -o OUT.exe [options] make a launcher around a block as it is\n"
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
    "all commands:\n"
    "  -o, --output FILE   the file to write\n"
    "  -q, --quiet         no progress line and no summary\n";

// One parsed command line. The keys of values are long option names without dashes, so -o is
// stored as "output". A key is present only if the option was given, which is how get tells an
// absent option from an empty one. quiet stays outside the map because it takes no value and every
// command accepts it; list can therefore refuse all of values and still allow -q.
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
};

// Sorts the arguments after the command into positionals and option values, and checks each option
// against the command as it meets it. The caller must have made sure that argv[1] exists. The
// command name itself is not checked here: an unknown one with a valued option fails as "does not
// apply", otherwise main refuses it.
options parse_command_line(int argc, char **argv)
{
    options o;
    o.command = argv[1];
    bool only_positional = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // The empty test comes before arg[0] is compared, so an empty argument counts as a
        // positional. So does a lone "-", and after "--" everything does, which lets a folder
        // whose name starts with a dash be given.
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
            // Only the first '=' splits, so --product=A=B gives the value "A=B". has_value is kept
            // apart from value because --product= gives a value that is empty, and the next
            // argument must not be taken in its place.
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
            // The next argument is taken whatever it looks like, even with a leading dash, and the
            // loop index moves past it so that it is not read again as a positional or an option.
            value = argv[++i];
        }
        // The last value does not quietly win: with two -o options the user is told, instead of
        // one file name being dropped.
        if (o.values.count(name))
            throw pack_error("option --" + name + " is given twice");
        o.values[name] = value;
    }
    return o;
}

// The name must be spelled as in option_commands. A misspelled one is no error here; it simply
// looks like an option that was not given.
std::optional<std::string> get(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    if (it == o.values.end())
        return std::nullopt;
    return it->second;
}

// The range holds for given text only; the fallback is returned unchecked, so a caller can use a
// value outside the range to mean "not given", as the thread count does with 0.
int number_option(const options &o, const std::string &name, int low, int high, int fallback)
{
    auto text = get(o, name);
    if (!text)
        return fallback;
    char *end = nullptr;
    long n = strtol(text->c_str(), &end, 10);
    // An empty text needs its own test, since strtol then leaves end at the terminating zero and
    // would pass as 0. "19x" stops at the 'x' and is refused. A number too large for long comes
    // back as the largest or smallest long, which the range test catches, so the cast to int below
    // cannot lose digits.
    if (text->empty() || *end != 0 || n < low || n > high)
        throw pack_error("--" + name + " '" + *text + "': give a number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return (int)n;
}

// Refuses both a missing and a surplus positional, so a path with an unquoted blank is reported
// instead of its first half being used.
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

// The fallback replaces an absent option only. An explicit --product= stays empty and is then
// refused by check_product_name, not turned into the default name.
std::u16string text_option(const options &o, const std::string &name, const char *fallback)
{
    std::string text = get(o, name).value_or(fallback);
    auto units = utf8_to_utf16(text);
    if (!units)
        throw pack_error("--" + name + ": the text is not valid UTF-8");
    return *units;
}

// The icon file's images as the writer will take them; refused here, before
// any compression, with the file named.
std::vector<uint8_t> icon_from(const std::string &path)
{
    std::vector<unsigned char> bytes;
    try {
        bytes = read_whole_file(path);
    } catch (const pack_error &) {
        throw pack_error("--icon '" + path + "': " + strerror(errno));
    }
    try {
        // The result is dropped: the call is made only to see whether it throws image_error. The
        // file's bytes are returned as read, and the writer takes the images from them later.
        icon_resources(bytes, 1, language_en_us);
    } catch (const image_error &) {
        throw pack_error("--icon '" + path + "': not a Windows icon (.ico) file");
    }
    return bytes;
}

// What the image writer puts into the launcher beside the block: the texts
// that the launcher reads, the version resource (product and version;
// the description is the product; the other strings are left out) and the
// icon. Subsystem (GUI) and execution level (requireAdministrator) keep the
// writer's defaults.
launcher_settings settings_from(const options &o)
{
    launcher_settings s;
    s.product = text_option(o, "product", default_product);
    s.version = text_option(o, "version", DEFAULT_VERSION_TEXT);
    s.target_spec = text_option(o, "target-spec", DEFAULT_TARGET_SPEC);
    check_product_name(s.product);
    const std::vector<uint16_t> numbers = check_version_text(s.version);
    check_target_spec(s.target_spec, s.product, s.version);
    version_fields &v = s.version_resource;
    // These are the numeric fields of the version resource, four of them with missing ones as 0,
    // so "1.2-beta" gives 1, 2, 0, 0. The text fields below keep the version exactly as typed.
    v.numbers = version_numbers(numbers);
    v.product_name = s.product;
    v.file_description = s.product;
    v.product_version = s.version;
    v.file_version = s.version;
    if (auto icon = get(o, "icon"))
        s.icon = icon_from(*icon);
    return s;
}

// The prebuilt image completed around block: head, the block where it lies,
// tail. A refusal of the prebuilt image or of the settings is the writer's
// one line.
launcher_parts complete_around(const launcher_settings &settings, const unsigned char *block, size_t block_size)
{
    try {
        // An image_error is turned into a pack_error here, so callers deal with a single kind of
        // refusal.
        return complete_launcher_parts(prebuilt_launcher(), settings, block, block_size);
    } catch (const image_error &e) {
        throw pack_error(e.what());
    }
}

void write_launcher(const std::string &out, const launcher_settings &settings, const std::vector<unsigned char> &block)
{
    const launcher_parts parts = complete_around(settings, block.data(), block.size());
    // The output is head, block and tail in that order, given as pointers and lengths so that a
    // block of up to 2 GiB is not first joined into one more buffer. parts and block must stay
    // alive and unchanged until the call returns.
    write_pieces_atomically(out, {{parts.head.data(), parts.head.size()}, {block.data(), block.size()},
                                  {parts.tail.data(), parts.tail.size()}},
                            true);
}

// The common part of build and block: scan the folder, check the library, read the compression
// options, compress. The block is returned; the folder and the totals for the summary line go out
// through the reference parameters, which are set only when nothing throws before.
std::vector<unsigned char> block_from_folder(const options &o, std::string &app_dir, size_t &entry_count,
                                             uint64_t &content_bytes)
{
    app_dir = one_input(o, "application folder");
    std::vector<pack_entry> entries = scan_app_folder(app_dir, get(o, "library"));
    // Relies on scan_app_folder putting the application library first, whether it was named with
    // --library or found. A change to the order of the entries there would make this check a
    // different file.
    const pack_entry &library = entries.front();
    if (auto problem = application_library_problem(read_entry(library)))
        throw pack_error("application library " + shown_name(library.relative) + ": " + *problem);
    compress_settings settings;
    settings.level = number_option(o, "level", 1, ZSTD_maxCLevel(), default_level);
    // 0 cannot be typed, as the range starts at 1, so it marks the option as absent and asks for
    // the default of one thread per core.
    settings.threads = (unsigned)number_option(o, "threads", 1, 256, 0);
    // Progress is shown only on a terminal, so an error stream sent to a file or a build log is
    // not filled with it.
    settings.progress = !o.quiet && error_stream_is_terminal();
    entry_count = entries.size();
    content_bytes = 0;
    for (const pack_entry &e : entries)
        content_bytes += e.size;
    return build_block(entries, settings);
}

int command_build(const options &o)
{
    // The cheap checks come first: a missing -o or a bad text ends the run before the folder is
    // scanned and compressed, which can take long at high levels.
    std::string out = output_path(o);
    launcher_settings settings = settings_from(o);
    // The image and the settings are checked before the long compression:
    // completing around a stand-in block refuses what the real one would.
    const unsigned char stand_in[PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES] = {};
    // The completed parts are thrown away; only a refusal matters. The real completion happens
    // again in write_launcher, once the block and its size are known.
    complete_around(settings, stand_in, sizeof stand_in);
    std::string app_dir;
    size_t entries;
    uint64_t content;
    std::vector<unsigned char> block = block_from_folder(o, app_dir, entries, content);
    write_launcher(out, settings, block);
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
    // The last argument is false because a block alone is data, not a program to be made
    // executable.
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
    launcher_settings settings = settings_from(o);
    const file_status info = file_status_of(block_file, true);
    if (info.kind == file_kind::missing)
        throw pack_error("cannot read '" + block_file + "': " + strerror(ENOENT));
    if (info.kind != file_kind::regular)
        throw pack_error("'" + block_file + "' is not a file");
    // The size is taken from the file's status, so an oversized file is refused before memory is
    // taken for it. A file of exactly max_block_bytes is still accepted.
    if (info.size > max_block_bytes)
        throw pack_error("'" + block_file + "' has " + std::to_string(info.size) + " bytes, more than the " +
                         std::to_string(max_block_bytes) + " bytes (2 GiB) that a launcher image can carry");
    std::vector<unsigned char> block = read_whole_file(block_file);
    write_launcher(out, settings, block);
    if (!o.quiet)
        printf("%s: launcher around '%s' (%zu bytes)\n", out.c_str(), block_file.c_str(), block.size());
    return 0;
}

std::string utf8(const std::u16string &text) { return utf16_to_utf8(text); }

// The version resource of a finished launcher, through the writer's own
// readers; nothing when it has none.
std::optional<version_info> launcher_version(const std::vector<unsigned char> &bytes, const finished_launcher &f)
{
    // Finds the section that holds the resource directory and returns the first version entry in
    // it. A directory of size 0 means an image without resources, which is a normal answer and not
    // an error.
    const pe_directory resources = f.layout.directory(dir_resource);
    const pe_section *s = f.layout.section_at(resources.rva, resources.size);
    if (resources.size == 0 || !s)
        return std::nullopt;
    // A section's raw size is padded to the file alignment, while its virtual size can exceed what
    // the file stores. The smaller of the two leaves out the padding and stays within the stored
    // bytes: raw 0x400 and virtual 0x3A0 give 0x3A0.
    for (const resource_entry &e : read_resource_section(bytes.data() + s->raw_offset, std::min(s->raw_size, s->virtual_size),
                                                         s->virtual_address, resources.rva))
        if (e.type == rt_version)
            return read_version_info(e.data);
    return std::nullopt;
}

// Reads both kinds of file along one path: a launcher is first narrowed to the range where its
// block lies, a bare block is the whole file, and parse_block then works on that range. What only
// a launcher has is printed at the end.
int command_list(const options &o)
{
    if (!o.values.empty())
        throw pack_error("list takes no options");
    std::string file = one_input(o, "file");
    std::vector<unsigned char> bytes = read_whole_file(file);

    size_t block_at = 0, block_limit = bytes.size();
    // The two letters "MZ" begin every Windows executable. The length test comes first so that an
    // empty or one-byte file is treated as a block and refused by the parser, not read past its
    // end.
    bool launcher = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
    finished_launcher finished;
    if (launcher) {
        try {
            finished = read_finished_launcher(bytes.data(), bytes.size());
        } catch (const image_error &e) {
            throw pack_error("'" + file + "': " + e.what());
        }
        block_at = static_cast<size_t>(finished.block_offset);
        block_limit = block_at + static_cast<size_t>(finished.block_size);
    }
    parsed_block block;
    const std::string holds_none = "'" + file + "' holds no payload block: ";
    try {
        block = parse_block(bytes.data() + block_at, block_limit - block_at);
    } catch (const pack_error &e) {
        throw pack_error((launcher ? "'" + file + "': " : holds_none) + e.what());
    }
    // A bare block must fill its file exactly, so one followed by extra bytes is refused. For a
    // launcher the same kind of difference gives only the warning further down, so that the rest
    // can still be listed.
    if (!launcher && block.block_size != bytes.size())
        throw pack_error(holds_none + "a block read from its start ends at byte " + std::to_string(block.block_size) +
                         " of " + std::to_string(bytes.size()));

    printf("payload block: %llu bytes (index %llu, stream %llu), %zu entries\n",
           (unsigned long long)block.block_size, (unsigned long long)block.index_length,
           (unsigned long long)block.stream_length, block.entries.size());
    printf("%5s %14s  %s\n", "flags", "size", "name");
    uint64_t total = 0;
    for (const block_entry &e : block.entries) {
        // The string built for the second name is a temporary that lives until the end of the
        // whole printf statement, so its c_str() is valid while printing. Moving the expression
        // into a pointer variable first would leave that pointer dangling.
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
        if (block.block_size != finished.block_size)
            printf("warning: the launcher records a block size of %llu bytes\n",
                   (unsigned long long)finished.block_size);
        printf("target spec: %s\nproduct: %s\nversion: %s\n", utf8(finished.target_spec).c_str(),
               utf8(finished.product).c_str(), utf8(finished.version).c_str());
        // Trouble in the resources costs only this part of the listing: the message is printed as
        // a line, and the signature state still follows.
        try {
            if (std::optional<version_info> info = launcher_version(bytes, finished)) {
                // The outer loop runs over the keys, so the lines come in this order whatever the
                // order in the file. A launcher with several string tables prints one line for
                // each table that has the key.
                for (const std::u16string key : {u"ProductName", u"ProductVersion", u"FileVersion"})
                    for (const auto &table : info->string_tables)
                        for (const auto &[name, value] : table.strings)
                            if (name == key)
                                printf("resource %s: %s\n", utf8(key).c_str(), utf8(value).c_str());
                const std::array<uint16_t, 4> &n = info->file_numbers;
                printf("resource file version: %u,%u,%u,%u\n", n[0], n[1], n[2], n[3]);
            }
        } catch (const image_error &e) {
            printf("resource: %s\n", e.what());
        }
        if (finished.is_signed)
            printf("signed: yes (a certificate table of %llu bytes)\n",
                   (unsigned long long)finished.layout.certificate_size);
        else
            printf("signed: no\n");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Exit codes: 2 when no command is given, 1 for any refused or failed run, 0 for success and
    // for help asked for. Help goes to stdout when asked for and to stderr when it stands in for
    // an error.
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
    // Runs before the real parsing, so help also appears when the rest of the command line is
    // wrong. It looks at every argument, even one that stands where an option's value would.
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        }
    // Must come before any command runs, so that a packer stopped halfway removes the unfinished
    // file beside the output.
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
        // stdout may be buffered and stderr is not. Flushing first keeps lines already printed
        // ahead of the error when both go to the same place.
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 1;
    }
}
