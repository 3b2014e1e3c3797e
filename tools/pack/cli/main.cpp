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

#include <nlohmann/json.hpp>
#include <zstd.h>

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/dependencies/dependency_check.h"
#include "tools/pack/folder/excludes.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/folder/library_choice.h"
#include "tools/pack/host/output_file.h"
#include "tools/pack/host/pack_error.h"
#include "tools/pack/folder/path_spec_check.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/image/pe_writer.h"
#include "tools/pack/image/prebuilt_launcher.h"
#include "tools/pack/image/resource_tree.h"
#include "tools/pack/host/text_utf.h"
#include "tools/pack/image/version_fields.h"

#ifndef MERVAX_PACK_VERSION
// Fallback for a build that does not define the macro; --version then prints "mervax-pack 0" with
// the zstd version after it.
#define MERVAX_PACK_VERSION "0"
#endif

namespace {

const char *const default_product = "Mervax Application";

// Written by hand, so it has to be kept in step with the code: the limits come from number_option
// calls (the top level from ZSTD_maxCLevel()), the word lists and their defaults from
// settings_from, and the commands of an option from option_commands. help_text appends the
// target-spec keys, which are generated.
const char usage[] =
    "usage:\n"
    "  mervax-pack build APP_DIR -o OUT.exe [options]   pack a folder into a launcher\n"
    "  mervax-pack block APP_DIR -o BLOCK.bin [options] write the payload block alone\n"
    "  mervax-pack embed BLOCK.bin -o OUT.exe [options] make a launcher around a block as it is\n"
    "  mervax-pack list FILE [--json]                   show what a launcher or block carries\n"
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
    "  --no-checksum       leave the content checksum out of the zstd frame (the launcher\n"
    "                      then cannot tell damaged content from what was packed)\n"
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
    "  --execution-level requireAdministrator|highestAvailable|asInvoker\n"
    "                      the level the manifest requests (default requireAdministrator)\n"
    "  --subsystem windows|console\n"
    "                      windows (default): no console of its own; console: shares the\n"
    "                      console it starts from, and a shell waits for it\n"
    "all commands:\n"
    "  -o, --output FILE   the file to write\n"
    "  -q, --quiet         no progress line and no summary\n";

// The parsed command line, not yet checked for meaning. values is keyed by the option's long name
// without dashes, so -o is stored as "output". Flags such as json and no-checksum are stored with
// an empty text and read by presence alone. quiet stands apart because the parser accepts it for
// every command.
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
    {"exclude", {"build", "block"}},               {"allow-missing", {"build", "block"}},
    {"company", {"build", "embed"}},               {"copyright", {"build", "embed"}},
    {"description", {"build", "embed"}},           {"original-filename", {"build", "embed"}},
    {"execution-level", {"build", "embed"}},       {"subsystem", {"build", "embed"}},
};

// A command line that does not say what to do: exit status 2, where every
// other failure gives 1.
struct usage_error : pack_error {
    // Adds the pointer to the help, so throw sites give just the reason. Being a pack_error too,
    // it has to be caught ahead of pack_error in main, or the exit status would be 1 instead of 2.
    explicit usage_error(const std::string &message) : pack_error(message + " (see mervax-pack --help)") {}
};

// The help text with the keys a target spec may use, from the one list the
// launcher expands, and the ones it may not.
std::string help_text()
{
    std::string text = usage;
    text += "\ntarget-spec keys (case-insensitive, in braces):\n ";
    // The characters already on the current line, starting at 1 for the space that follows the
    // line break.
    size_t column = 1;
    std::string not_allowed;
    // Walks spec_keys by the numeric value of spec_key, with KEY_NONE as the end mark, so the
    // table's order must match the enumeration.
    for (unsigned char k = 0; k < KEY_NONE; k++) {
        const std::string shown = std::string(" {") + spec_keys[k].name + "}";
        if (!key_allowed_in_target_spec(static_cast<spec_key>(k))) {
            not_allowed += shown;
            continue;
        }
        // Breaks before a key that would pass 78 characters. For example, at column 74 the six
        // characters of " {PID}" would reach 80, so a new line starts, column returns to 1 and
        // then becomes 7. The list of keys that are not allowed is not wrapped.
        if (column + shown.size() > 78) {
            text += "\n ";
            column = 1;
        }
        text += shown;
        column += shown.size();
    }
    return text + "\nnot in a target spec, where parent and child would expand them differently:\n " +
           not_allowed + "\n";
}

// Options that may be given more than once, each time adding one value.
const std::vector<std::string> repeatable = {"exclude", "allow-missing"};

// Needs argc of at least 2, which main checks, since argv[1] is taken as the command without being
// compared with the known ones. An unknown command is reported by main after parsing, unless an
// option that does not apply to it is refused here first. Options and positional arguments may
// come in any order.
options parse_command_line(int argc, char **argv)
{
    options o;
    o.command = argv[1];
    bool only_positional = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument count as positional, as does everything that follows
        // "--".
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
        if (arg == "--json") {
            // The flags are handled before the option_commands lookup because they take no value,
            // so each one checks its command itself. Giving a flag twice is harmless: readers test
            // whether the key exists.
            if (o.command != "list")
                throw usage_error("option --json does not apply to " + o.command);
            o.values["json"].push_back("");
            continue;
        }
        if (arg == "--no-checksum") {
            if (o.command != "build" && o.command != "block")
                throw usage_error("option --no-checksum does not apply to " + o.command);
            o.values["no-checksum"].push_back("");
            continue;
        }
        // From here on the option takes a value, either as "--name=value" or as the next argument.
        // The short form -o takes the next argument only; "-o=x" is refused as unknown.
        std::string name, value;
        bool has_value = false;
        if (arg == "-o") {
            name = "output";
        } else if (arg.rfind("--", 0) == 0) {
            name = arg.substr(2);
            // Splits at the first '=', so a value may contain more of them: "--product=a=b" gives
            // the name "product" and the value "a=b". "--product=" gives an empty value, which
            // still counts as given because has_value is set.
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
        // The command is checked before the value is fetched, so a misplaced option is reported as
        // such even when its value is absent too.
        if (std::find(commands.begin(), commands.end(), o.command) == commands.end())
            throw usage_error("option --" + name + " does not apply to " + o.command);
        if (!has_value) {
            if (i + 1 >= argc)
                throw usage_error("option " + arg + " needs a value");
            // Takes the next argument whatever it looks like, so a value may begin with a dash;
            // the increment keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        const bool many = std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
        // Refusing a repeat here means that get can return the last value without hiding an
        // earlier one, except for the names in repeatable, which are read through get_all.
        if (!many && o.values.count(name))
            throw usage_error("option --" + name + " is given twice");
        o.values[name].push_back(value);
    }
    return o;
}

// Tells an option that was not given (nullopt) from one given with an empty value. The vector is
// never empty when the key exists, because the parser creates a key by pushing a value, so back()
// is valid.
std::optional<std::string> get(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    if (it == o.values.end())
        return std::nullopt;
    return it->second.back();
}

// Values in command-line order; an option that was not given yields an empty list, so callers can
// loop over it without a test.
std::vector<std::string> get_all(const options &o, const std::string &name)
{
    auto it = o.values.find(name);
    return it == o.values.end() ? std::vector<std::string>{} : it->second;
}

// Returns fallback as it is, without the range check, so a caller can pass a value outside the
// range to mean "not given": --threads accepts 1 to 256 and falls back to 0.
int number_option(const options &o, const std::string &name, int low, int high, int fallback)
{
    auto text = get(o, name);
    if (!text)
        return fallback;
    char *end = nullptr;
    long n = strtol(text->c_str(), &end, 10);
    // Text with anything after the digits, such as "19x", leaves *end nonzero and is refused.
    // Empty text needs its own test because strtol reads it as 0 with *end at the terminator. A
    // number too large for long is clamped to LONG_MAX, which the upper bound then refuses; this
    // must be checked before the cast to int.
    if (text->empty() || *end != 0 || n < low || n > high)
        throw usage_error("--" + name + " '" + *text + "': give a number from " + std::to_string(low) + " to " +
                          std::to_string(high));
    return (int)n;
}

// Requires exactly one positional argument, so a forgotten path and a stray extra one are both
// usage errors. what is used for the message alone.
std::string one_input(const options &o, const char *what)
{
    if (o.positional.size() != 1)
        throw usage_error(o.command + " takes one " + what);
    return o.positional[0];
}

// The parser lets a command line without -o through; the commands that write a file call this
// before their work. An empty value, as in "--output=", counts as absent.
std::string output_path(const options &o)
{
    auto out = get(o, "output");
    if (!out || out->empty())
        throw usage_error(o.command + " needs -o FILE");
    return *out;
}

// fallback must be valid UTF-8, as it goes through the same conversion as given text. Bad UTF-8 is
// a pack_error and so ends with status 1, not with the status 2 of a usage error.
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
    // Options that were not given are passed on as nullopt, so the defaults are chosen in
    // resolve_version_settings, which also gets the output path.
    version_options given;
    given.product = get(o, "product");
    given.version = get(o, "version");
    given.company = get(o, "company");
    given.copyright = get(o, "copyright");
    given.description = get(o, "description");
    given.original_filename = get(o, "original-filename");
    return resolve_version_settings(given, out);
}

// The icon file's images as the writer will take them; refused here, before
// any compression, with the file named. Only a regular file of a bounded
// size is read: a FIFO, a device or a folder never is.
std::vector<uint8_t> icon_from(const std::string &path)
{
    std::vector<unsigned char> bytes = read_regular_file(path, icon_max_bytes, "icon");
    try {
        // Called for its exception alone; the result is dropped and the raw bytes are returned.
        // The error is rethrown with the path, which the parser of the icon does not get.
        icon_resources(bytes, 1, language_en_us);
    } catch (const image_error &) {
        throw pack_error("--icon '" + path + "': not a Windows icon (.ico) file");
    }
    return bytes;
}

// One of a fixed set of words; anything else is a usage error.
template <typename T>
T choice_option(const options &o, const std::string &name, const std::vector<std::pair<std::string, T>> &choices,
                T fallback)
{
    const std::optional<std::string> given = get(o, name);
    if (!given)
        return fallback;
    // Collects the words while searching, so the list is complete exactly when no word matched.
    // "--subsystem gui" thus ends with "give one of windows, console". The comparison is exact, so
    // upper and lower case matter.
    std::string words;
    for (const auto &[word, value] : choices) {
        if (*given == word)
            return value;
        words += (words.empty() ? "" : ", ") + word;
    }
    throw usage_error("--" + name + " " + shown_name(*given) + ": give one of " + words);
}

// What the image writer puts into the launcher beside the block: the texts
// that the launcher reads, the version resource, the icon, the subsystem
// and the manifest's execution level.
launcher_settings settings_from(const options &o, const std::string &out)
{
    // The version settings come first because the check of the target spec below needs the final
    // product and version, defaults included.
    const version_settings v = version_from(o, out);
    launcher_settings s;
    s.product = v.product;
    s.version = v.version;
    s.target_spec = text_option(o, "target-spec", DEFAULT_TARGET_SPEC);
    check_target_spec(s.target_spec, s.product, s.version);
    s.version_resource = version_record(v);
    s.level = choice_option<execution_level>(o, "execution-level",
                                             {{"requireAdministrator", execution_level::require_administrator},
                                              {"highestAvailable", execution_level::highest_available},
                                              {"asInvoker", execution_level::as_invoker}},
                                             execution_level::require_administrator);
    s.subsystem = choice_option<uint16_t>(o, "subsystem",
                                          {{"windows", subsystem_windows_gui}, {"console", subsystem_windows_console}},
                                          subsystem_windows_gui);
    // Without --icon, s.icon keeps its initial value. The file is read here, so a bad icon ends
    // build and embed before the block is made or read.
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
        // The image_error is turned into a pack_error so that callers see one kind of failure.
        // Only head and tail are taken from the parts by write_launcher, which puts the caller's
        // own block between them.
        return complete_launcher_parts(prebuilt_launcher(), settings, block, block_size);
    } catch (const image_error &e) {
        throw pack_error(e.what());
    }
}

void write_launcher(const std::string &out, const launcher_settings &settings, const std::vector<unsigned char> &block)
{
    const launcher_parts parts = complete_around(settings, block.data(), block.size());
    // The three pieces are passed as pointers with sizes, so parts and block must stay alive and
    // unchanged until the call returns. Their order is the layout of the file.
    write_pieces_atomically(out, {{parts.head.data(), parts.head.size()}, {block.data(), block.size()},
                                  {parts.tail.data(), parts.tail.size()}},
                            true);
}

// The inputs that the output must not be: every packed file, and the icon
// and the block of the run.
void add_input(std::vector<input_file> &inputs, const std::string &path, const std::string &shown)
{
    // A missing file has no identity to compare, so it is left out without an error; reporting it
    // is left to the code that reads the file.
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
    // by_name holds pointers into entries, and the read callback holds a reference to by_name, so
    // both must outlive check_dependencies; they do, as input is used in this function alone.
    // Reading through the callback means a file's content is loaded when the check asks for it.
    for (const pack_entry &e : entries) {
        input.files.push_back(e.relative);
        by_name[e.relative] = &e;
    }
    // Relies on the library being the first entry and on entries not being empty;
    // block_from_folder relies on the same.
    input.library = entries.front().relative;
    input.allowed_missing = get_all(o, "allow-missing");
    input.read = [&](const std::string &relative) { return read_entry(*by_name.at(relative)); };
    const dependency_report report = check_dependencies(input);
    // Every missing DLL is named, in the order found; the last one ends the run.
    std::vector<std::string> refusals;
    // Warnings are printed at once and do not stop the run; the others are held back until all
    // findings have been seen.
    for (const dependency_finding &f : report.findings) {
        if (f.severity == dependency_severity::warning)
            pack_warning(f.message);
        else
            refusals.push_back(f.message);
    }
    if (refusals.empty())
        return;
    // With three refusals, the first two are printed here and the third is thrown, so that main
    // prints it with the same prefix and sets the exit status. The condition i + 1 < size leaves
    // out the last one without computing size - 1.
    for (size_t i = 0; i + 1 < refusals.size(); i++)
        fprintf(stderr, "mervax-pack: %s\n", refusals[i].c_str());
    throw pack_error(refusals.back());
}

// The shared part of build and block. It goes from cheap checks to the expensive step: scan,
// library entry point, dependencies, output path, number options, then compression. The three
// reference parameters are results, set before the return; after an exception callers must not use
// the last two, which they leave uninitialised.
std::vector<unsigned char> block_from_folder(const options &o, const std::string &out, std::string &app_dir,
                                             size_t &entry_count, uint64_t &content_bytes)
{
    app_dir = one_input(o, "application folder");
    scan_rules rules;
    // Stays nullopt when --library is not given, which leaves the choice of the library to the
    // scan.
    rules.library = get(o, "library");
    for (const std::string &glob : get_all(o, "exclude"))
        if (std::optional<std::string> problem = rules.excludes.add(glob))
            throw usage_error("--exclude " + shown_name(glob) + ": " + *problem);
    // The rules must be complete at this point, as the excludes decide which files become entries.
    std::vector<pack_entry> entries = scan_app_folder(app_dir, rules);
    const pack_entry &library = entries.front();
    if (auto problem = application_entry_problem(read_entry(library)))
        throw pack_error("application library " + shown_name(library.relative) + ": " + *problem);
    check_folder_dependencies(o, entries);
    // Collects the identity of each packed file, so that -o cannot name one of them, even by
    // another path. This has to come before build_block, so that a refusal does not cost a whole
    // compression.
    std::vector<input_file> inputs;
    for (const pack_entry &e : entries)
        inputs.push_back({shown_name(e.relative) + " of the application folder", e.identity});
    // Applies to build; the parser refuses --icon for block, so the option is absent there.
    if (auto icon = get(o, "icon"))
        add_input(inputs, *icon, "icon " + shown_name(*icon));
    check_output_path(out, inputs);
    compress_settings settings;
    settings.level = number_option(o, "level", 1, ZSTD_maxCLevel(), default_level);
    settings.threads = (unsigned)number_option(o, "threads", 1, 256, 0);
    settings.checksum = o.values.count("no-checksum") == 0;
    // Progress is shown only when stderr is a terminal, so a redirected log does not fill with it;
    // --quiet turns it off there as well.
    settings.progress = !o.quiet && error_stream_is_terminal();
    entry_count = entries.size();
    content_bytes = 0;
    // Sums the sizes recorded by the scan, before compression; the summary line sets this total
    // against the size of the block.
    for (const pack_entry &e : entries)
        content_bytes += e.size;
    return build_block(entries, settings);
}

int command_build(const options &o)
{
    // The result is not needed yet; the call refuses a wrong number of arguments before the icon
    // is read and the image is completed. block_from_folder makes the same call for the value.
    one_input(o, "application folder");
    // Taken before the settings, because the version fields are resolved with the output path.
    std::string out = output_path(o);
    launcher_settings settings = settings_from(o, out);
    // The image and the settings are checked before the long compression:
    // completing around a stand-in block refuses what the real one would.
    const unsigned char stand_in[PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES] = {};
    // The returned parts are dropped; the call matters for its exceptions. The size is that of a
    // header and a trailer with nothing between them.
    complete_around(settings, stand_in, sizeof stand_in);
    std::string app_dir;
    size_t entries;
    uint64_t content;
    std::vector<unsigned char> block = block_from_folder(o, out, app_dir, entries, content);
    // Completes the image a second time, now with the real block, since the first result was made
    // for another block size.
    write_launcher(out, settings, block);
    if (!o.quiet)
        printf("%s: %zu files, %llu bytes packed into a block of %zu bytes\n", out.c_str(), entries,
               (unsigned long long)content, block.size());
    return 0;
}

int command_block(const options &o)
{
    // No settings are read here, because a block alone carries no version resource, icon or target
    // spec. The count of positional arguments is checked by block_from_folder as its first step.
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

// The entries of a block whose names the launcher refuses, each with the
// reason: such a block never runs, since the launcher refuses it before it
// writes anything.
std::vector<std::pair<std::u16string, std::string>> refused_names(const parsed_block &block)
{
    std::vector<std::pair<std::u16string, std::string>> refused;
    for (const block_entry &e : block.entries)
        if (std::optional<std::string> problem = payload_name_refusal(e.name))
            refused.emplace_back(e.name, *problem);
    return refused;
}

// Embed takes the block as it is (it is the user's); one line names the
// first name that the launcher refuses, and how many more there are.
void warn_of_refused_names(const std::vector<unsigned char> &bytes, const std::string &block_file)
{
    parsed_block block;
    try {
        // A block that cannot be parsed gives no warning and does not stop embed: it is carried as
        // it is. list reports such a block when it reads the launcher.
        block = parse_block(bytes.data(), bytes.size());
    } catch (const pack_error &) {
        return;
    }
    const auto refused = refused_names(block);
    if (refused.empty())
        return;
    // The first name is quoted, the rest are counted: with three refused names the text has " and
    // 2 more names of that kind", with two " and 1 more name of that kind", and with one nothing
    // is added.
    const size_t more = refused.size() - 1;
    pack_warning("block " + shown_name(block_file) + " holds the entry " + shown_name(utf16_to_utf8(refused[0].first)) +
                 " (" + refused[0].second + ")" +
                 (more == 0 ? std::string() : " and " + std::to_string(more) + " more name" + (more == 1 ? "" : "s") +
                                                  " of that kind") +
                 ": the launcher refuses to run this block");
}

int command_embed(const options &o)
{
    std::string block_file = one_input(o, "block file");
    std::string out = output_path(o);
    launcher_settings settings = settings_from(o, out);
    std::vector<input_file> inputs;
    // Guards against -o naming the block file itself, which would replace the input with the
    // launcher.
    add_input(inputs, block_file, "block " + shown_name(block_file));
    if (auto icon = get(o, "icon"))
        add_input(inputs, *icon, "icon " + shown_name(*icon));
    check_output_path(out, inputs);
    // add_input passes over a missing file, so it is refused here. The size is tested before
    // reading to give a message with both numbers; read_regular_file gets the same limit again,
    // which still holds if the file grows in between.
    const file_status info = file_status_of(block_file, true);
    if (info.kind == file_kind::missing)
        throw pack_error("cannot read '" + block_file + "': " + strerror(ENOENT));
    if (info.kind != file_kind::regular)
        throw pack_error("'" + block_file + "' is not a file");
    if (info.size > max_block_bytes)
        throw pack_error("'" + block_file + "' has " + std::to_string(info.size) + " bytes, more than the " +
                         std::to_string(max_block_bytes) + " bytes (2 GiB) that a launcher image can carry");
    std::vector<unsigned char> block = read_regular_file(block_file, max_block_bytes, "block");
    warn_of_refused_names(block, block_file);
    // The block is written byte for byte as read, whatever the warning above found.
    write_launcher(out, settings, block);
    if (!o.quiet)
        printf("%s: launcher around '%s' (%zu bytes)\n", out.c_str(), block_file.c_str(), block.size());
    return 0;
}

std::string utf8(const std::u16string &text) { return utf16_to_utf8(text); }

// The data of a finished launcher's first resource of `type`, through the
// writer's own readers; nothing when it has none.
std::optional<std::vector<uint8_t>> launcher_resource(const std::vector<unsigned char> &bytes,
                                                      const finished_launcher &f, uint16_t type)
{
    const pe_directory resources = f.layout.directory(dir_resource);
    // The directory gives an address in the loaded image, not a position in the file, so the
    // section that holds it has to be found to get the raw offset.
    const pe_section *s = f.layout.section_at(resources.rva, resources.size);
    if (resources.size == 0 || !s)
        return std::nullopt;
    // The smaller of the two sizes is used because raw data is padded to the file alignment, while
    // a virtual size may reach past what the file stores. With 0x600 raw and 0x5A4 virtual bytes,
    // 0x5A4 are read.
    for (resource_entry &e : read_resource_section(bytes.data() + s->raw_offset, std::min(s->raw_size, s->virtual_size),
                                                   s->virtual_address, resources.rva))
        if (e.type == type)
            return std::move(e.data);
    return std::nullopt;
}

// The version resource of a finished launcher; nothing when it has none.
std::optional<version_info> launcher_version(const std::vector<unsigned char> &bytes, const finished_launcher &f)
{
    std::optional<std::vector<uint8_t>> data = launcher_resource(bytes, f, rt_version);
    if (!data)
        return std::nullopt;
    return read_version_info(*data);
}

// The manifest's requested execution level, as it is written there.
std::optional<std::string> launcher_level(const std::vector<unsigned char> &bytes, const finished_launcher &f)
{
    std::optional<std::vector<uint8_t>> data = launcher_resource(bytes, f, rt_manifest);
    if (!data)
        return std::nullopt;
    const std::string text(data->begin(), data->end());
    // A plain text search for the first level attribute in double quotes, not an XML parse. The
    // mark is 7 characters long: for level="asInvoker" at position 0 the closing quote is at 16,
    // so substr(7, 16 - 0 - 7) gives the 9 characters of the word. No closing quote means no
    // level.
    const size_t at = text.find("level=\"");
    if (at == std::string::npos)
        return std::nullopt;
    const size_t end = text.find('"', at + 7);
    return end == std::string::npos ? std::nullopt : std::optional<std::string>(text.substr(at + 7, end - at - 7));
}

// What `list` shows, once for the text and the JSON form.
nlohmann::ordered_json describe(const std::vector<unsigned char> &bytes, const parsed_block &block, bool launcher,
                                const finished_launcher &finished)
{
    // The ordered type keeps keys in the order of insertion, so the order of these statements is
    // the order of the --json output. print_description reads the same keys with fixed types, so a
    // renamed key has to be changed there as well.
    nlohmann::ordered_json d;
    d["kind"] = launcher ? "launcher" : "block";
    d["block_bytes"] = block.block_size;
    d["index_bytes"] = block.index_length;
    d["stream_bytes"] = block.stream_length;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    uint64_t total = 0;
    bool names_refused = false;
    for (const block_entry &e : block.entries) {
        nlohmann::ordered_json entry{{"name", utf8(e.name)}, {"size", e.size}, {"flags", e.flags}};
        if (e.second)
            entry["second_string"] = utf8(*e.second);
        // Recorded on the entry as well as in the overall flag, so a JSON reader can find the
        // names at fault; the text form prints them from name_problem.
        if (std::optional<std::string> problem = payload_name_refusal(e.name)) {
            entry["name_problem"] = *problem;
            names_refused = true;
        }
        entries.push_back(entry);
        total += e.size;
    }
    d["entries"] = entries;
    // The launcher refuses the whole block before it writes anything.
    d["names_refused"] = names_refused;
    d["content_bytes"] = total;
    // The stream object has two shapes: either the properties of the frame or a problem text
    // alone. Readers tell them apart by the "problem" key. A frame without a content size gets
    // null, so the key is still there.
    if (block.frame.readable) {
        d["stream"] = {{"window_bytes", block.frame.window_size}, {"checksum", block.frame.checksum}};
        d["stream"]["content_size"] = block.frame.content_size ? nlohmann::ordered_json(*block.frame.content_size)
                                                                : nlohmann::ordered_json();
    } else {
        d["stream"] = {{"problem", block.frame.problem}};
    }
    // For a bare block, finished holds nothing but its initial values, so nothing below this point
    // may run for it.
    if (!launcher)
        return d;
    d["recorded_block_bytes"] = finished.block_size;
    d["target_spec"] = utf8(finished.target_spec);
    d["product"] = utf8(finished.product);
    d["version"] = utf8(finished.version);
    d["subsystem"] = finished.layout.subsystem == subsystem_windows_console ? "console"
                     : finished.layout.subsystem == subsystem_windows_gui   ? "windows"
                                                                            : std::to_string(finished.layout.subsystem);
    try {
        const std::optional<std::string> level = launcher_level(bytes, finished);
        d["execution_level"] = level ? nlohmann::ordered_json(*level) : nlohmann::ordered_json();
        if (std::optional<version_info> info = launcher_version(bytes, finished)) {
            nlohmann::ordered_json strings = nlohmann::ordered_json::object();
            // The string tables are merged into one object; a name that occurs in several tables
            // ends up with the value of the last one.
            for (const auto &table : info->string_tables)
                for (const auto &[name, value] : table.strings)
                    strings[utf8(name)] = utf8(value);
            d["version_resource"] = {{"file_version", info->file_numbers}, {"strings", strings}};
        }
    } catch (const image_error &e) {
        d["resource_problem"] = e.what();
    }
    d["signed"] = finished.is_signed;
    if (finished.is_signed)
        d["certificate_bytes"] = finished.layout.certificate_size;
    return d;
}

// The entries whose names the launcher refuses, one line each, last in the
// listing so that they are what a reader sees.
void print_refused_names(const nlohmann::ordered_json &d)
{
    // Relies on name_problem being set for refused names alone; with none of them, nothing is
    // printed.
    for (const auto &e : d["entries"])
        if (e.contains("name_problem"))
            printf("refused: entry %s (%s): the launcher refuses to run this block\n",
                   shown_name(e["name"].get<std::string>()).c_str(), e["name_problem"].get<std::string>().c_str());
}

// Prints from the JSON that describe builds, not from the parsed block, so both forms of the
// listing show the same facts. The values are cast to the types that the printf formats expect.
void print_description(const nlohmann::ordered_json &d)
{
    printf("payload block: %llu bytes (index %llu, stream %llu), %zu entries\n",
           (unsigned long long)d["block_bytes"].get<uint64_t>(), (unsigned long long)d["index_bytes"].get<uint64_t>(),
           (unsigned long long)d["stream_bytes"].get<uint64_t>(), d["entries"].size());
    printf("%5s %14s  %s\n", "flags", "size", "name");
    // The text for the second string is a temporary; its c_str() stays valid because temporaries
    // live until the whole printf call has ended.
    for (const auto &e : d["entries"])
        printf("%5u %14llu  %s%s\n", e["flags"].get<unsigned>(), (unsigned long long)e["size"].get<uint64_t>(),
               e["name"].get<std::string>().c_str(),
               e.contains("second_string") ? ("  [second string: " + e["second_string"].get<std::string>() + "]").c_str()
                                           : "");
    printf("content: %llu bytes\n", (unsigned long long)d["content_bytes"].get<uint64_t>());
    const auto &stream = d["stream"];
    if (stream.contains("problem"))
        printf("stream: %s\n", stream["problem"].get<std::string>().c_str());
    else
        printf("stream: zstd frame, window %llu bytes, checksum %s, content size %s\n",
               (unsigned long long)stream["window_bytes"].get<uint64_t>(), stream["checksum"].get<bool>() ? "yes" : "no",
               stream["content_size"].is_null() ? "absent" : std::to_string(stream["content_size"].get<uint64_t>()).c_str());
    // A bare block has none of the keys read below, so it ends here; the refused names still come
    // last on both paths.
    if (d["kind"] != "launcher")
        return print_refused_names(d);
    // Compares the size kept in the launcher's own record with the size found by parsing the
    // block; a difference is a warning, not a refusal.
    if (d["recorded_block_bytes"] != d["block_bytes"])
        printf("warning: the launcher records a block size of %llu bytes\n",
               (unsigned long long)d["recorded_block_bytes"].get<uint64_t>());
    printf("target spec: %s\nproduct: %s\nversion: %s\n", d["target_spec"].get<std::string>().c_str(),
           d["product"].get<std::string>().c_str(), d["version"].get<std::string>().c_str());
    printf("subsystem: %s\n", d["subsystem"].get<std::string>().c_str());
    printf("execution level: %s\n",
           d["execution_level"].is_null() ? "(none in the manifest)" : d["execution_level"].get<std::string>().c_str());
    if (d.contains("version_resource")) {
        for (const auto &[name, value] : d["version_resource"]["strings"].items())
            printf("resource %s: %s\n", name.c_str(), value.get<std::string>().c_str());
        const auto &n = d["version_resource"]["file_version"];
        printf("resource file version: %u,%u,%u,%u\n", n[0].get<unsigned>(), n[1].get<unsigned>(),
               n[2].get<unsigned>(), n[3].get<unsigned>());
    }
    if (d.contains("resource_problem"))
        printf("resource: %s\n", d["resource_problem"].get<std::string>().c_str());
    if (d["signed"].get<bool>())
        printf("signed: yes (a certificate table of %llu bytes)\n",
               (unsigned long long)d["certificate_bytes"].get<uint64_t>());
    else
        printf("signed: no\n");
    print_refused_names(d);
}

int command_list(const options &o)
{
    // The parser accepts -q for every command, so it is refused here. Options that take a value do
    // not name list in option_commands and have already been refused there.
    if (o.quiet || std::any_of(o.values.begin(), o.values.end(), [](const auto &v) { return v.first != "json"; }))
        throw usage_error("list takes no options but --json");
    std::string file = one_input(o, "file");
    // A launcher is its image and a block of at most max_block_bytes; the
    // bound keeps a device or a huge stray file from being read whole.
    std::vector<unsigned char> bytes = read_regular_file(file, max_block_bytes + (64u << 20), "file");
    const std::string not_ours = shown_name(file) + " is not a launcher or a payload block made by mervax-pack";

    size_t block_at = 0, block_limit = bytes.size();
    // Every Windows image starts with the letters MZ; a file without them is tried as a bare
    // block. The size test keeps the two reads within bounds for shorter files.
    bool launcher = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
    finished_launcher finished;
    if (launcher) {
        try {
            finished = read_finished_launcher(bytes.data(), bytes.size());
        } catch (const image_error &e) {
            throw pack_error(not_ours + " (a Windows image: " + e.what() + ")");
        }
        // Narrows the parse to the range that the launcher records, so parse_block sees the block
        // without the image around it. For a bare block the range stays the whole file, from 0 to
        // bytes.size().
        block_at = static_cast<size_t>(finished.block_offset);
        block_limit = block_at + static_cast<size_t>(finished.block_size);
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
    // A bare block must fill the file exactly: if 1000 bytes parse as a block in a file of 1200,
    // the file is refused. For a launcher the sizes are compared in print_description instead.
    if (!launcher && block.block_size != bytes.size())
        throw pack_error(not_ours + " (a block read from its start ends at byte " + std::to_string(block.block_size) +
                         " of " + std::to_string(bytes.size()) + ")");
    const nlohmann::ordered_json d = describe(bytes, block, launcher, finished);
    if (o.values.count("json"))
        printf("%s\n", d.dump(2).c_str());
    else
        print_description(d);
    return 0;
}

} // namespace

// Exit statuses: 0 for success and for the help or version text, 2 for a command line that does
// not say what to do, 1 for other failures.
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
    // Runs ahead of the parser, so a request for help is answered even when the rest of the line
    // is wrong. It looks at every argument, including those after "--" and those in the place of a
    // value.
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(help_text().c_str(), stdout);
            return 0;
        }
    // Comes before any command runs, and so before any output is written.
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
        throw usage_error("unknown command '" + o.command + "'");
    } catch (const usage_error &e) {
        // stdout is flushed first so that, with both streams going to one file or terminal, lines
        // already printed come before the error.
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 2;
    } catch (const pack_error &e) {
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        // Catches failures of the standard library and of the JSON library, such as running out of
        // memory, so that they too end with one line and status 1.
        fflush(stdout);
        fprintf(stderr, "mervax-pack: %s\n", e.what());
        return 1;
    }
}
