// The commands that write: build (a folder into a launcher), block (a
// folder into a payload block alone) and embed (a launcher around a block
// as it is). Everything a run is given is checked before the long
// compression, and the output is written whole or not at all.
#include "tools/pack/cli/pack_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <zstd.h>

#include "payload/descriptor.h"
#include "tools/pack/block/block_digests.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/dependencies/dependency_check.h"
#include "tools/pack/dependencies/dll_folders.h"
#include "tools/pack/folder/app_folder.h"
#include "tools/pack/folder/entry_order.h"
#include "tools/pack/folder/excludes.h"
#include "tools/pack/folder/library_choice.h"
#include "tools/pack/folder/name_case.h"
#include "tools/pack/folder/path_spec_check.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/host/output_file.h"
#include "tools/pack/host/text_utf.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/image/pe_writer.h"
#include "tools/pack/image/prebuilt_launcher.h"
#include "tools/pack/image/program_settings.h"
#include "tools/pack/image/resource_tree.h"
#include "tools/pack/image/version_fields.h"

namespace {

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

// The icon file's images as the writer will take them; refused here, before
// any compression, with the file named. Only a regular file of a bounded
// size is read: a FIFO, a device or a folder never is.
std::vector<uint8_t> icon_from(const std::string &path)
{
    std::vector<unsigned char> bytes = read_regular_file(path, icon_max_bytes, "icon");
    try {
        icon_resources(bytes, 1, language_en_us);
    } catch (const image_error &) {
        throw pack_error("--icon '" + path + "': not a Windows icon (.ico) file");
    }
    return bytes;
}

// What the image writer puts into the launcher beside the block: the texts
// that the launcher reads, the version resource, the icon, the subsystem
// and the manifest's execution level.
launcher_settings settings_from(const options &o, const std::string &out)
{
    const version_settings v = version_from(o, out);
    launcher_settings s;
    s.product = v.product;
    s.version = v.version;
    s.target_spec = text_option(o, "target-spec", DEFAULT_TARGET_SPEC);
    check_target_spec(s.target_spec, s.product, s.version);
    s.version_resource = version_record(v);
    s.level = static_cast<execution_level>(
        choice_option(o, "execution-level", static_cast<int>(execution_level::require_administrator)));
    s.subsystem = static_cast<uint16_t>(choice_option(o, "subsystem", subsystem_windows_gui));
    s.options |= static_cast<uint32_t>(choice_option(o, "app-dll-search", 0));
    // An elevated process that searches PATH and its folders for DLLs loads
    // whatever an unelevated process of the user put there.
    if ((s.options & LAUNCHER_OPTION_STANDARD_DLL_SEARCH) != 0 && s.level != execution_level::as_invoker)
        throw usage_error(std::string("--app-dll-search standard needs --execution-level asInvoker: at ") +
                          execution_level_name(s.level) + " the application would load DLLs that the user's " +
                          "unelevated processes can put on its search path");
    if (auto icon = get(o, "icon"))
        s.icon = icon_from(*icon);
    if (o.given("cache") || o.given("cache-spec")) {
        s.options |= LAUNCHER_OPTION_CACHE;
        s.cache_spec = text_option(o, "cache-spec", DEFAULT_CACHE_SPEC);
        check_cache_spec(s.cache_spec, s.product, s.version);
    }
    return s;
}

// The prebuilt image completed around block: head, the block where it lies,
// tail. A refusal of the prebuilt image or of the settings is the writer's
// one line.
launcher_parts complete_around(const launcher_settings &settings, const unsigned char *block, size_t block_size)
{
    try {
        return complete_launcher_parts(prebuilt_launcher(), settings, block, block_size);
    } catch (const image_error &e) {
        throw pack_error(e.what());
    }
}

// The image and the settings, checked before the work on the block (the
// long compression, the reading of a block file): completing around a
// stand-in block refuses what the real one would.
void check_image_and_settings(const launcher_settings &settings)
{
    const unsigned char stand_in[PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES] = {};
    complete_around(settings, stand_in, sizeof stand_in);
}

// A cached launcher proves its folder against a digest of every entry,
// taken from the block as it will be carried.
void write_launcher(const std::string &out, launcher_settings settings, const std::vector<unsigned char> &block)
{
    if (settings.options & LAUNCHER_OPTION_CACHE)
        settings.entry_digests = block_entry_digests(block.data(), block.size());
    const launcher_parts parts = complete_around(settings, block.data(), block.size());
    write_pieces_atomically(out, {{parts.head.data(), parts.head.size()}, {block.data(), block.size()},
                                  {parts.tail.data(), parts.tail.size()}},
                            true);
}

// The inputs that the output must not be: every packed file, and the icon
// and the block of the run.
void add_input(std::vector<input_file> &inputs, const std::string &path, const std::string &shown)
{
    const file_status status = file_status_of(path, true);
    if (status.kind != file_kind::missing)
        inputs.push_back({shown, status.identity});
}

void add_icon_input(std::vector<input_file> &inputs, const options &o)
{
    if (auto icon = get(o, "icon"))
        add_input(inputs, *icon, "icon " + shown_name(*icon));
}

// The --dll-path folders as given, each refused when it is no folder: a
// mistyped one would otherwise collect nothing without a word.
std::vector<std::string> dll_path_from(const options &o)
{
    std::vector<std::string> folders;
    for (const std::string &given : get_all(o, "dll-path")) {
        const std::string folder = folder_path(given);
        if (folder.empty() || file_status_of(folder, true).kind != file_kind::directory)
            throw pack_error("--dll-path " + shown_name(given) + ": no such folder");
        folders.push_back(folder);
    }
    return folders;
}

// A DLL collected from a --dll-path folder, as an entry that is read from
// there and carried where the check put it.
pack_entry collected_entry(const collected_dll &c)
{
    const std::string file = c.source.substr(c.folder.size() + 1);
    if (std::optional<std::string> problem = component_problem(file))
        throw pack_error("refusing " + shown_name(c.source) + " from --dll-path: " + *problem);
    const file_status status = file_status_of(c.source, true);
    if (status.kind != file_kind::regular)
        throw pack_error("refusing " + shown_name(c.source) + " from --dll-path: it is " +
                         file_kind_text(status.kind));
    std::u16string name = *utf8_to_utf16(c.relative);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    return {c.folder, c.relative, name, status.size, status.identity, file};
}

// Every DLL that the application imports, transitively, is carried, is the
// system's or is collected from the --dll-path folders (added to entries,
// read recorded in folders); a refusal names each missing DLL once, with
// its importers.
std::vector<collected_dll> check_folder_dependencies(const options &o, std::vector<pack_entry> &entries,
                                                     std::vector<std::string> &folders)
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
    input.dll_path = dll_path_from(o);
    folder_listings listings;
    input.find_in_folder = [&](const std::string &folder, const std::string &name) {
        return listings.find(folder, name);
    };
    input.read_outside = [](const std::string &path) { return read_regular_file(path, max_block_bytes, "DLL"); };
    input.other_folders = mingw_runtime_folders;
    const dependency_report report = check_dependencies(input);
    // Every missing DLL is named, in the order found; the last one ends the run.
    std::vector<std::string> refusals;
    for (const dependency_finding &f : report.findings) {
        if (f.severity == dependency_severity::warning)
            pack_warning(f.message);
        else
            refusals.push_back(f.message);
    }
    if (!refusals.empty()) {
        for (size_t i = 0; i + 1 < refusals.size(); i++)
            fprintf(stderr, "mervax-pack: %s\n", refusals[i].c_str());
        throw pack_error(refusals.back());
    }
    for (const std::string &folder : listings.listed())
        if (std::find(input.dll_path.begin(), input.dll_path.end(), folder) != input.dll_path.end())
            folders.push_back(folder);
    for (const collected_dll &c : report.collected)
        entries.push_back(collected_entry(c));
    if (!report.collected.empty())
        put_in_payload_order(entries, input.library);
    return report.collected;
}

// The rules of the folder's scan: the library chosen and the excludes.
scan_rules scan_rules_from(const options &o)
{
    scan_rules rules;
    rules.library = get(o, "library");
    rules.program = get(o, "program");
    if (rules.library && rules.program)
        throw usage_error("--program and --library do not go together: the application is a program or a library");
    for (const std::string &glob : get_all(o, "exclude"))
        if (std::optional<std::string> problem = rules.excludes.add(glob))
            throw usage_error("--exclude " + shown_name(glob) + ": " + *problem);
    return rules;
}

compress_settings compress_settings_from(const options &o)
{
    compress_settings settings;
    settings.level = number_option(o, "level", 1, ZSTD_maxCLevel(), default_level);
    settings.threads = (unsigned)number_option(o, "threads", 1, 256, 0);
    settings.window_log = number_option(o, "window-log", min_window_log, PAYLOAD_MAX_WINDOW_LOG, 0);
    settings.checksum = !o.given("no-checksum");
    settings.progress = !o.quiet() && error_stream_is_terminal();
    return settings;
}

// A folder's payload block, what the summary says of it, and what was read
// to make it.
struct folder_block {
    std::vector<unsigned char> bytes;
    size_t entries = 0;
    uint64_t content_bytes = 0;
    std::vector<collected_dll> collected;
    std::vector<std::string> read; // every file and folder, for --depfile
    application_kind kind = application_kind::library;
    std::string program_note; // where a program's subsystem and level came from
};

// A program's launcher runs as the program would when started by itself:
// with its subsystem and its requested level, unless the options say
// otherwise. Without a level in its manifest Windows runs a program as the
// invoker, and the launcher does too: packing a program must not raise the
// rights it runs with, nor add a consent prompt that it never asked for.
// Returns the summary's note on where the two came from.
// A manifest file of the folder: its name and content.
using manifest_file = std::pair<std::string, std::vector<unsigned char>>;

std::string take_program_settings(const options &o, const std::string &name, const std::vector<unsigned char> &bytes,
                                  const std::optional<manifest_file> &beside, launcher_settings &settings)
{
    if (auto problem = application_program_problem(bytes))
        throw pack_error("program " + shown_name(name) + ": " + *problem);
    program_run_settings own;
    try {
        own = read_program_run_settings(bytes, beside ? std::optional(beside->second) : std::nullopt);
    } catch (const std::runtime_error &e) {
        throw pack_error("program " + shown_name(name) + ": " + e.what());
    }
    if (!o.given("subsystem"))
        settings.subsystem = own.subsystem;
    std::string note = "program " + shown_name(name) + ": subsystem " +
                       (settings.subsystem == subsystem_windows_console ? "console" : "windows") +
                       (o.given("subsystem") ? ", from --subsystem" : ", from its header");
    note += "; execution level ";
    if (o.given("execution-level")) {
        note += std::string(execution_level_name(settings.level)) + ", from --execution-level";
        // Windows fails the start of a program that asks for more than its
        // creator has (ERROR_ELEVATION_REQUIRED).
        if (own.level && *own.level > settings.level)
            pack_warning("--execution-level " + std::string(execution_level_name(settings.level)) + ": the program " +
                         shown_name(name) + " requests " + execution_level_name(*own.level) +
                         ", and Windows refuses to start it from a launcher that runs with less");
    } else {
        settings.level = own.level.value_or(execution_level::as_invoker);
        note += std::string(execution_level_name(settings.level)) + ", ";
        if (!own.level)
            note += own.manifest == manifest_source::none ? "as Windows runs a program without a manifest"
                                                          : "as Windows runs a program whose manifest requests none";
        else if (own.manifest == manifest_source::file)
            note += "from its manifest file " + shown_name(beside->first);
        else
            note += "from its manifest";
    }
    return note;
}

// The content of the manifest file beside the program (the first entry),
// as Windows finds it by name, in any letter case; nothing without one.
std::optional<manifest_file> manifest_file_of(const std::vector<pack_entry> &entries)
{
    const std::u16string wanted = windows_name_key(entries.front().relative + ".manifest");
    for (const pack_entry &e : entries)
        if (windows_name_key(e.relative) == wanted)
            return manifest_file{e.relative, read_entry(e)};
    return std::nullopt;
}

// The summary's lines on the DLLs collected: each one, where from, and the
// copies of earlier folders passed over.
void print_collected(const std::vector<collected_dll> &collected)
{
    for (const collected_dll &c : collected) {
        std::string line = "collected " + shown_name(c.relative) + " from " + shown_name(c.folder);
        for (const passed_over_copy &p : c.passed_over)
            line += "; passed over " + shown_name(p.path) + ", " + p.reason;
        printf("%s\n", line.c_str());
    }
}

// --depfile's path, refused before any work when it is one of the inputs or
// the output itself.
std::optional<std::string> depfile_from(const options &o, const std::string &out, const std::vector<input_file> &inputs)
{
    const std::optional<std::string> depfile = get(o, "depfile");
    if (!depfile)
        return std::nullopt;
    if (depfile->empty() || *depfile == out)
        throw usage_error("--depfile needs a file of its own beside -o FILE");
    check_output_path(*depfile, inputs);
    return depfile;
}

// A path as a Make-style depfile holds it: a blank and '#' after a
// backslash, '$' doubled. A line break cannot be written at all.
std::string depfile_word(const std::string &path)
{
    std::string word;
    for (char c : path) {
        if (c == '\n' || c == '\r')
            throw pack_error("--depfile: the path " + shown_name(path) + " holds a line break, which a depfile cannot hold");
        if (c == ' ' || c == '#')
            word += '\\';
        else if (c == '$')
            word += '$';
        word += c;
    }
    return word;
}

// One rule: the output depends on everything read, each path once.
void write_depfile(const std::string &depfile, const std::string &out, const std::vector<std::string> &read)
{
    std::string text = depfile_word(out) + ":";
    std::vector<std::string> seen;
    for (const std::string &path : read) {
        if (std::find(seen.begin(), seen.end(), path) != seen.end())
            continue;
        seen.push_back(path);
        text += " \\\n  " + depfile_word(path);
    }
    text += "\n";
    write_file_atomically(depfile, std::vector<unsigned char>(text.begin(), text.end()), false);
}

// The first entry's own check: a library the child can call, or a program
// it can start.
void check_application_entry(const application_folder &folder)
{
    const pack_entry &first = folder.entries.front();
    const bool program = folder.kind == application_kind::program;
    const std::vector<unsigned char> bytes = read_entry(first);
    if (auto problem = program ? application_program_problem(bytes) : application_entry_problem(bytes))
        throw pack_error((program ? "program " : "application library ") + shown_name(first.relative) + ": " +
                         *problem);
}

// The application folder scanned, its library or program and what that
// loads checked, and the output checked against every input, all before
// the compression; a program's own subsystem and level go into launcher
// when one is given.
folder_block block_from_folder(const options &o, const std::string &out, launcher_settings *launcher = nullptr)
{
    const std::string app_dir = one_input(o, "application folder");
    const scan_rules rules = scan_rules_from(o);
    application_folder folder = scan_app_folder(app_dir, rules);
    std::vector<pack_entry> &entries = folder.entries;
    check_application_entry(folder);
    folder_block block;
    block.kind = folder.kind;
    if (launcher && folder.kind == application_kind::program)
        block.program_note = take_program_settings(o, entries.front().relative, read_entry(entries.front()),
                                                   manifest_file_of(entries), *launcher);
    block.read = folder.folders_read;
    block.collected = check_folder_dependencies(o, entries, block.read);
    std::vector<input_file> inputs;
    for (const pack_entry &e : entries) {
        inputs.push_back({shown_name(e.relative) + (e.source.empty() ? " of the application folder" : " collected"),
                          e.identity});
        block.read.push_back(e.root + "/" + (e.source.empty() ? e.relative : e.source));
    }
    add_icon_input(inputs, o);
    if (auto icon = get(o, "icon"))
        block.read.push_back(*icon);
    check_output_path(out, inputs);
    depfile_from(o, out, inputs); // refused now, written after the output
    const compress_settings settings = compress_settings_from(o);
    block.entries = entries.size();
    for (const pack_entry &e : entries)
        block.content_bytes += e.size;
    block.bytes = build_block(entries, settings);
    return block;
}

// The block file that embed takes whole, refused before it is read when it
// is no file or larger than a launcher image can carry.
std::vector<unsigned char> read_block_file(const std::string &block_file)
{
    const file_status info = file_status_of(block_file, true);
    if (info.kind == file_kind::missing)
        throw pack_error("cannot read '" + block_file + "': " + strerror(ENOENT));
    if (info.kind != file_kind::regular)
        throw pack_error("'" + block_file + "' is not a file");
    if (info.size > max_block_bytes)
        throw pack_error("'" + block_file + "' has " + std::to_string(info.size) + " bytes, more than the " +
                         std::to_string(max_block_bytes) + " bytes (2 GiB) that a launcher image can carry");
    return read_regular_file(block_file, max_block_bytes, "block");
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

// The block file as a block. Refused with one line when it is none: any
// other file, a library or a finished launcher lacks the trailer, the
// block's last 8 bytes, which hold their own offset. A block whose header,
// index or stream is damaged is taken as it is (a launcher around it is how
// the launcher's own refusals are tried), with a warning; one whose index
// reads is refused when two entries would be one file in the run folder or
// one takes a name the launcher keeps for its own. Nothing when the index
// does not read.
std::optional<parsed_block> checked_block(const std::vector<unsigned char> &bytes, const std::string &block_file)
{
    const std::string not_a_block = shown_name(block_file) + " is not a payload block made by mervax-pack";
    if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z')
        throw pack_error(not_a_block + " (a Windows image; embed takes what mervax-pack block writes)");
    const uint64_t size = bytes.size();
    if (size < PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES || size % PAYLOAD_BLOCK_ALIGNMENT != 0 ||
        le64(bytes.data() + size - PAYLOAD_TRAILER_BYTES) != trailer_offset_for(size))
        throw pack_error(not_a_block + " (it does not end in the trailer of a block of its size)");
    parsed_block block;
    try {
        block = parse_block(bytes.data(), bytes.size());
        if (block.block_size != size)
            throw pack_error("its header gives a block of " + std::to_string(block.block_size) + " bytes");
    } catch (const pack_error &e) {
        pack_warning("block " + shown_name(block_file) + " is damaged (" + e.what() +
                     "); the launcher is written around it as it is");
        return std::nullopt;
    }
    std::vector<std::u16string> names;
    for (const block_entry &e : block.entries)
        names.push_back(e.name);
    const std::vector<std::optional<std::string>> conflicts = entry_name_conflicts(names);
    for (size_t i = 0; i < names.size(); i++)
        if (conflicts[i])
            throw pack_error("block " + shown_name(block_file) + " holds the entry " +
                             shown_name(utf16_to_utf8(names[i])) + ": " + *conflicts[i]);
    return block;
}

// Embed takes the block as it is (it is the user's); one line names the
// first name that the launcher refuses, and how many more there are.
void warn_of_refused_names(const parsed_block &block, const std::string &block_file)
{
    const auto refused = refused_names(block);
    if (refused.empty())
        return;
    const size_t more = refused.size() - 1;
    pack_warning("block " + shown_name(block_file) + " holds the entry " + shown_name(utf16_to_utf8(refused[0].first)) +
                 " (" + refused[0].second + ")" +
                 (more == 0 ? std::string() : " and " + std::to_string(more) + " more name" + (more == 1 ? "" : "s") +
                                                  " of that kind") +
                 ": the launcher refuses to run this block");
}

// The summary's line on a default that users meet only on the target
// machine: the consent prompt on every start, which standard users cannot
// pass.
void print_default_level_note(const options &o, const launcher_settings &settings)
{
    // A program's launcher takes the program's own level, which its note says.
    if (o.given("execution-level") || settings.level != execution_level::require_administrator ||
        (settings.options & LAUNCHER_OPTION_PROGRAM) != 0)
        return;
    printf("note: the launcher asks for administrator rights on every start (the default execution level, %s); "
           "give --execution-level %s for an application that standard users run\n",
           execution_level_name(execution_level::require_administrator),
           execution_level_name(execution_level::as_invoker));
}

} // namespace

int command_build(const options &o)
{
    one_input(o, "application folder");
    std::string out = output_path(o);
    launcher_settings settings = settings_from(o, out);
    // The image and the settings are checked before the long compression:
    // completing around a stand-in block refuses what the real one would.
    check_image_and_settings(settings);
    const folder_block block = block_from_folder(o, out, &settings);
    if (block.kind == application_kind::program)
        settings.options |= LAUNCHER_OPTION_PROGRAM;
    write_launcher(out, settings, block.bytes);
    if (auto depfile = get(o, "depfile"))
        write_depfile(*depfile, out, block.read);
    if (!o.quiet()) {
        printf("%s: %zu files, %llu bytes packed into a block of %zu bytes\n", out.c_str(), block.entries,
               (unsigned long long)block.content_bytes, block.bytes.size());
        print_collected(block.collected);
        if (!block.program_note.empty())
            printf("%s\n", block.program_note.c_str());
        print_default_level_note(o, settings);
    }
    return 0;
}

int command_block(const options &o)
{
    std::string out = output_path(o);
    const folder_block block = block_from_folder(o, out);
    write_file_atomically(out, block.bytes, false);
    if (auto depfile = get(o, "depfile"))
        write_depfile(*depfile, out, block.read);
    if (!o.quiet())
        printf("%s: %zu files, %llu bytes in a block of %zu bytes\n", out.c_str(), block.entries,
               (unsigned long long)block.content_bytes, block.bytes.size());
    if (!o.quiet())
        print_collected(block.collected);
    return 0;
}

// Embed with --program: the block's first entry must be the program named,
// and the launcher takes its settings as build does. Returns the summary's
// note.
std::string take_block_program(const options &o, const std::vector<unsigned char> &bytes,
                               const std::string &block_file, launcher_settings &settings)
{
    const std::string program = *get(o, "program");
    parsed_block block;
    std::vector<unsigned char> content;
    try {
        block = parse_block(bytes.data(), bytes.size());
        std::u16string wanted = utf8_to_utf16(program).value_or(u"");
        std::replace(wanted.begin(), wanted.end(), u'/', u'\\');
        if (block.entries.empty() || block.entries.front().name != wanted)
            throw pack_error("its first entry is " +
                             (block.entries.empty() ? std::string("missing")
                                                    : shown_name(utf16_to_utf8(block.entries.front().name))) +
                             ", not the program");
        content = decode_stream_start(bytes.data(), block, block.entries.front().size);
    } catch (const pack_error &e) {
        throw pack_error("--program " + shown_name(program) + ": block " + shown_name(block_file) + ": " + e.what());
    }
    settings.options |= LAUNCHER_OPTION_PROGRAM;
    // A manifest file in the block is not looked for: it lies further on in
    // the stream, and embed decodes no more than the program.
    return take_program_settings(o, utf16_to_utf8(block.entries.front().name), content, std::nullopt, settings);
}

int command_embed(const options &o)
{
    std::string block_file = one_input(o, "block file");
    std::string out = output_path(o);
    launcher_settings settings = settings_from(o, out);
    check_image_and_settings(settings);
    std::vector<input_file> inputs;
    add_input(inputs, block_file, "block " + shown_name(block_file));
    add_icon_input(inputs, o);
    check_output_path(out, inputs);
    const std::optional<std::string> depfile = depfile_from(o, out, inputs);
    std::vector<unsigned char> block = read_block_file(block_file);
    if (const std::optional<parsed_block> parsed = checked_block(block, block_file))
        warn_of_refused_names(*parsed, block_file);
    const std::string program_note = o.given("program") ? take_block_program(o, block, block_file, settings) : "";
    write_launcher(out, settings, block);
    if (depfile) {
        std::vector<std::string> read = {block_file};
        if (auto icon = get(o, "icon"))
            read.push_back(*icon);
        write_depfile(*depfile, out, read);
    }
    if (!o.quiet()) {
        printf("%s: launcher around '%s' (%zu bytes)\n", out.c_str(), block_file.c_str(), block.size());
        if (!program_note.empty())
            printf("%s\n", program_note.c_str());
        print_default_level_note(o, settings);
    }
    return 0;
}
