// The commands that write: build (a folder into a launcher), block (a
// folder into a payload block alone) and embed (a launcher around a block
// as it is). Everything a run is given is checked before the long
// compression, and the output is written whole or not at all.
#include "tools/pack/cli/pack_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <zstd.h>

#include "payload/descriptor.h"
#include "tools/pack/block/block_digests.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/dependencies/dependency_check.h"
#include "tools/pack/folder/app_folder.h"
#include "tools/pack/folder/excludes.h"
#include "tools/pack/folder/library_choice.h"
#include "tools/pack/folder/path_spec_check.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/host/output_file.h"
#include "tools/pack/host/text_utf.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/image/pe_writer.h"
#include "tools/pack/image/prebuilt_launcher.h"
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
    // Every missing DLL is named, in the order found; the last one ends the run.
    std::vector<std::string> refusals;
    for (const dependency_finding &f : report.findings) {
        if (f.severity == dependency_severity::warning)
            pack_warning(f.message);
        else
            refusals.push_back(f.message);
    }
    if (refusals.empty())
        return;
    for (size_t i = 0; i + 1 < refusals.size(); i++)
        fprintf(stderr, "mervax-pack: %s\n", refusals[i].c_str());
    throw pack_error(refusals.back());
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
    settings.checksum = !o.given("no-checksum");
    settings.progress = !o.quiet() && error_stream_is_terminal();
    return settings;
}

// A folder's payload block, and what the summary line says of it.
struct folder_block {
    std::vector<unsigned char> bytes;
    size_t entries = 0;
    uint64_t content_bytes = 0;
    application_kind kind = application_kind::library;
};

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

// The application folder scanned, its library and what that loads
// checked, and the output checked against every input, all before the
// compression.
folder_block block_from_folder(const options &o, const std::string &out)
{
    const std::string app_dir = one_input(o, "application folder");
    const scan_rules rules = scan_rules_from(o);
    const application_folder folder = scan_app_folder(app_dir, rules);
    const std::vector<pack_entry> &entries = folder.entries;
    check_application_entry(folder);
    check_folder_dependencies(o, entries);
    std::vector<input_file> inputs;
    for (const pack_entry &e : entries)
        inputs.push_back({shown_name(e.relative) + " of the application folder", e.identity});
    add_icon_input(inputs, o);
    check_output_path(out, inputs);
    const compress_settings settings = compress_settings_from(o);
    folder_block block;
    block.kind = folder.kind;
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

// Embed takes the block as it is (it is the user's); one line names the
// first name that the launcher refuses, and how many more there are.
void warn_of_refused_names(const std::vector<unsigned char> &bytes, const std::string &block_file)
{
    parsed_block block;
    try {
        block = parse_block(bytes.data(), bytes.size());
    } catch (const pack_error &) {
        return;
    }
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

} // namespace

int command_build(const options &o)
{
    one_input(o, "application folder");
    std::string out = output_path(o);
    launcher_settings settings = settings_from(o, out);
    // The image and the settings are checked before the long compression:
    // completing around a stand-in block refuses what the real one would.
    const unsigned char stand_in[PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES] = {};
    complete_around(settings, stand_in, sizeof stand_in);
    const folder_block block = block_from_folder(o, out);
    if (block.kind == application_kind::program)
        settings.options |= LAUNCHER_OPTION_PROGRAM;
    write_launcher(out, settings, block.bytes);
    if (!o.quiet())
        printf("%s: %zu files, %llu bytes packed into a block of %zu bytes\n", out.c_str(), block.entries,
               (unsigned long long)block.content_bytes, block.bytes.size());
    return 0;
}

int command_block(const options &o)
{
    std::string out = output_path(o);
    const folder_block block = block_from_folder(o, out);
    write_file_atomically(out, block.bytes, false);
    if (!o.quiet())
        printf("%s: %zu files, %llu bytes in a block of %zu bytes\n", out.c_str(), block.entries,
               (unsigned long long)block.content_bytes, block.bytes.size());
    return 0;
}

int command_embed(const options &o)
{
    std::string block_file = one_input(o, "block file");
    std::string out = output_path(o);
    launcher_settings settings = settings_from(o, out);
    std::vector<input_file> inputs;
    add_input(inputs, block_file, "block " + shown_name(block_file));
    add_icon_input(inputs, o);
    check_output_path(out, inputs);
    std::vector<unsigned char> block = read_block_file(block_file);
    warn_of_refused_names(block, block_file);
    write_launcher(out, settings, block);
    if (!o.quiet())
        printf("%s: launcher around '%s' (%zu bytes)\n", out.c_str(), block_file.c_str(), block.size());
    return 0;
}
