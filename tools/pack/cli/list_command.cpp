// The list command: what a launcher or a payload block carries, shown as
// text or as JSON from one description, read with the packer's own readers
// of blocks and images.
#include "tools/pack/cli/list_command.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "payload/descriptor.h"
#include "tools/pack/block/block_digests.h"
#include "tools/pack/block/payload_block.h"
#include "tools/pack/folder/app_folder.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/image/pe_image.h"
#include "tools/pack/image/pe_writer.h"
#include "tools/pack/image/resource_tree.h"
#include "tools/pack/image/version_fields.h"
#include "tools/pack/host/text_utf.h"

namespace {

// The JSON library holds its strings as UTF-8, while names and recorded texts arrive as UTF-16, so
// UTF-16 text is converted here before it enters the description. print_description then reads
// UTF-8 back.
std::string utf8(const std::u16string &text) { return utf16_to_utf8(text); }

// The data of a finished launcher's first resource of `type`, through the
// writer's own readers; nothing when it has none.
std::optional<std::vector<uint8_t>> launcher_resource(const std::vector<unsigned char> &bytes,
                                                      const finished_launcher &f, uint16_t type)
{
    // The directory gives only a virtual address and a size, so the section that holds it must be
    // found before any file offset is known. An empty directory, or one that lies in no section,
    // counts as having no resources.
    const pe_directory resources = f.layout.directory(dir_resource);
    const pe_section *s = f.layout.section_at(resources.rva, resources.size);
    if (resources.size == 0 || !s)
        return std::nullopt;
    // The smaller of the two sizes is read because either may be the larger. With 0x1400 raw and
    // 0x1234 virtual bytes the tail is alignment padding, so 0x1234 are read; with 0x1400 raw and
    // 0x3000 virtual the rest exists only in memory, so 0x1400 are read. The first entry of the
    // type wins, and its data is moved out instead of copied.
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
    // The result is a pair of offsets into data, with end one past the last byte, so the level is
    // cut out exactly as spelled and is not checked against the known levels.
    const std::optional<level_attribute> level = find_level_attribute(*data);
    if (!level)
        return std::nullopt;
    return std::string(data->begin() + static_cast<std::ptrdiff_t>(level->begin),
                       data->begin() + static_cast<std::ptrdiff_t>(level->end));
}

// What a launcher adds to its block's description: the recorded settings,
// the resources that the writer put in and the signature.
void describe_launcher(nlohmann::ordered_json &d, const std::vector<unsigned char> &bytes,
                       const finished_launcher &finished)
{
    // This is the size stored in the launcher, kept apart from block_bytes, which comes from
    // parsing the block itself. print_description compares the two.
    d["recorded_block_bytes"] = finished.block_size;
    // What the child is: the first entry, loaded as a library or started as a program.
    d["mode"] = (finished.options & LAUNCHER_OPTION_PROGRAM) ? "program" : "library";
    d["target_spec"] = utf8(finished.target_spec);
    d["product"] = utf8(finished.product);
    d["version"] = utf8(finished.version);
    // The cache_spec and cache_id keys exist only when this is true, so a reader of the
    // description must test cache before asking for them.
    const bool cached = (finished.options & LAUNCHER_OPTION_CACHE) != 0;
    d["cache"] = cached;
    if (cached) {
        d["cache_spec"] = utf8(finished.cache_spec);
        // The id is computed again here from the index checksum, the entry digests, the options,
        // the product and the version. It is padded with zeros to 16 hex digits, so 0x1a2b becomes
        // 0000000000001a2b; the extra element of the array holds the NUL.
        char id[CACHE_ID_UNITS + 1];
        snprintf(id, sizeof id, "%016llx",
                 (unsigned long long)launcher_cache_id(finished.index_checksum.data(), finished.entry_digests,
                                                       finished.options, finished.product, finished.version));
        d["cache_id"] = id;
    }
    // The value is a string in every case, so that readers need only one type: a subsystem that is
    // neither console nor windows is given as its number in text, 9 as "9".
    d["subsystem"] = finished.layout.subsystem == subsystem_windows_console ? "console"
                     : finished.layout.subsystem == subsystem_windows_gui   ? "windows"
                                                                            : std::to_string(finished.layout.subsystem);
    try {
        const std::optional<std::string> level = launcher_level(bytes, finished);
        // A manifest without a level gives JSON null, which differs from an empty string. Both
        // arms are wrapped because the conditional needs one common type.
        d["execution_level"] = level ? nlohmann::ordered_json(*level) : nlohmann::ordered_json();
        if (std::optional<version_info> info = launcher_version(bytes, finished)) {
            // Starting from object() makes a resource without strings show as {} and not as null.
            nlohmann::ordered_json strings = nlohmann::ordered_json::object();
            // All string tables are merged into one object. When two tables hold the same name,
            // the later table's value replaces the earlier one, so a resource in several languages
            // shows one value per name.
            for (const auto &table : info->string_tables)
                for (const auto &[name, value] : table.strings)
                    strings[utf8(name)] = utf8(value);
            // Each inner pair starts with a string, which is why the JSON library builds an object
            // here and not an array of arrays.
            d["version_resource"] = {{"file_version", info->file_numbers}, {"strings", strings}};
        }
    } catch (const image_error &e) {
        d["resource_problem"] = e.what();
    }
    d["signed"] = finished.is_signed;
    if (finished.is_signed)
        d["certificate_bytes"] = finished.layout.certificate_size;
    d["appended_bytes"] = finished.layout.appended_bytes;
}

// What `list` shows, once for the text and the JSON form.
nlohmann::ordered_json describe(const std::vector<unsigned char> &bytes, const parsed_block &block, bool launcher,
                                const finished_launcher &finished)
{
    // The ordered form keeps keys in the order of their insertion, so the order of the assignments
    // below is the order of the JSON output.
    nlohmann::ordered_json d;
    d["kind"] = launcher ? "launcher" : "block";
    d["block_bytes"] = block.block_size;
    d["index_bytes"] = block.index_length;
    d["stream_bytes"] = block.stream_length;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    uint64_t total = 0;
    bool names_refused = false, names_conflict = false;
    std::vector<std::u16string> names;
    for (const block_entry &e : block.entries)
        names.push_back(e.name);
    // A conflict is a matter between entries, so all names must be gathered before the first can
    // be judged. The result runs parallel to the names, and conflicts[i] belongs to
    // block.entries[i].
    const std::vector<std::optional<std::string>> conflicts = entry_name_conflicts(names);
    for (size_t i = 0; i < block.entries.size(); i++) {
        const block_entry &e = block.entries[i];
        // These three keys are present for each entry. The others are added only when they apply,
        // and print_description tests for them with contains, so a new optional key needs the same
        // test there.
        nlohmann::ordered_json entry{{"name", utf8(e.name)}, {"size", e.size}, {"flags", e.flags}};
        if (e.second)
            entry["second_string"] = utf8(*e.second);
        if (e.flags & collected_entry_flag)
            entry["collected"] = true;
        // The name is judged by itself here, apart from its conflicts with others, so one entry
        // can carry both a name_problem and a name_conflict.
        if (std::optional<std::string> problem = payload_name_refusal(e.name)) {
            entry["name_problem"] = *problem;
            names_refused = true;
        }
        if (conflicts[i]) {
            entry["name_conflict"] = *conflicts[i];
            names_conflict = true;
        }
        entries.push_back(entry);
        // The total adds up the sizes that the index declares; no content is decoded to confirm
        // it.
        total += e.size;
    }
    d["entries"] = entries;
    // The launcher refuses the whole block before it writes anything.
    d["names_refused"] = names_refused;
    // The launcher runs such a block, but a file takes another's place.
    d["names_conflict"] = names_conflict;
    d["content_bytes"] = total;
    // The stream object has one of two shapes: the window, checksum and content size of a readable
    // frame header, or only a problem. The presence of the problem key is how print_description
    // tells them apart.
    if (block.frame.readable) {
        d["stream"] = {{"window_bytes", block.frame.window_size}, {"checksum", block.frame.checksum}};
        // A zstd frame may leave out its content size; that becomes null, so that it is not
        // mistaken for a size of 0.
        d["stream"]["content_size"] = block.frame.content_size ? nlohmann::ordered_json(*block.frame.content_size)
                                                                : nlohmann::ordered_json();
    } else {
        d["stream"] = {{"problem", block.frame.problem}};
    }
    // For a bare block, finished is only a default value, so its fields are read under this test
    // alone.
    if (launcher)
        describe_launcher(d, bytes, finished);
    return d;
}

// The entries whose names the launcher refuses, and those that take the
// place of another file in the run folder, one line each, last in the
// listing so that they are what a reader sees.
void print_refused_names(const nlohmann::ordered_json &d)
{
    for (const auto &e : d["entries"])
        if (e.contains("name_problem"))
            printf("refused: entry %s (%s): the launcher refuses to run this block\n",
                   shown_name(e["name"].get<std::string>()).c_str(), e["name_problem"].get<std::string>().c_str());
    // This is a second pass so that all refusals come before the first conflict. An entry with
    // both problems gets a line in each group.
    for (const auto &e : d["entries"])
        if (e.contains("name_conflict"))
            printf("conflict: entry %s (%s): in the run folder it takes the place of another file\n",
                   shown_name(e["name"].get<std::string>()).c_str(), e["name_conflict"].get<std::string>().c_str());
}

// What the flags column's bits mean, from the format's own flags.
void print_flags_legend()
{
    printf("flags (bits, added up): %u last entry, %u second string (never unpacked), %u no effect\n",
           (unsigned)PAYLOAD_FLAG_LAST_ENTRY, (unsigned)PAYLOAD_FLAG_SECOND_STRING, (unsigned)PAYLOAD_FLAG_IGNORED);
}

// Works from the description alone, so the text shows no value that the JSON form lacks; something
// new to print must first be added in describe or describe_launcher. The get calls name the stored
// types, so changing a type there means changing it here too.
void print_description(const nlohmann::ordered_json &d)
{
    printf("payload block: %llu bytes (index %llu, stream %llu), %zu entries\n",
           (unsigned long long)d["block_bytes"].get<uint64_t>(), (unsigned long long)d["index_bytes"].get<uint64_t>(),
           (unsigned long long)d["stream_bytes"].get<uint64_t>(), d["entries"].size());
    // The widths 5 and 14 match those of the rows below; change them together or the columns no
    // longer line up.
    printf("%5s %14s  %s\n", "flags", "size", "name");
    // The pointers from c_str() belong to temporary strings, which live until the whole printf
    // call ends. Storing such a pointer in a variable first would leave it dangling.
    for (const auto &e : d["entries"])
        printf("%5u %14llu  %s%s%s\n", e["flags"].get<unsigned>(), (unsigned long long)e["size"].get<uint64_t>(),
               e["name"].get<std::string>().c_str(),
               e.contains("second_string") ? ("  [second string: " + e["second_string"].get<std::string>() + "]").c_str()
                                           : "",
               e.contains("collected") ? "  [collected]" : "");
    printf("content: %llu bytes\n", (unsigned long long)d["content_bytes"].get<uint64_t>());
    print_flags_legend();
    const auto &stream = d["stream"];
    if (stream.contains("problem"))
        printf("stream: %s\n", stream["problem"].get<std::string>().c_str());
    else
        printf("stream: zstd frame, window %llu bytes, checksum %s, content size %s\n",
               (unsigned long long)stream["window_bytes"].get<uint64_t>(), stream["checksum"].get<bool>() ? "yes" : "no",
               stream["content_size"].is_null() ? "absent" : std::to_string(stream["content_size"].get<uint64_t>()).c_str());
    // A bare block has none of the launcher's keys, such as mode or product, so it must leave
    // before they are read. This exit prints the refused names itself because it skips the call at
    // the end.
    if (d["kind"] != "launcher")
        return print_refused_names(d);
    // parse_block accepts more bytes than the block needs, so a block of 4800 bytes inside a
    // recorded range of 5000 can still be listed, with this warning.
    if (d["recorded_block_bytes"] != d["block_bytes"])
        printf("warning: the launcher records a block size of %llu bytes\n",
               (unsigned long long)d["recorded_block_bytes"].get<uint64_t>());
    // Taking element 0 of an empty array is undefined, and without a first entry there is no child
    // to name, so the mode line is left out.
    if (!d["entries"].empty()) {
        const std::string first = shown_name(d["entries"][0]["name"].get<std::string>());
        if (d["mode"] == "program")
            printf("mode: program (%s is started as the child)\n", first.c_str());
        else
            printf("mode: library (%s is loaded by the child, which calls its run_code)\n", first.c_str());
    }
    printf("target spec: %s\nproduct: %s\nversion: %s\n", d["target_spec"].get<std::string>().c_str(),
           d["product"].get<std::string>().c_str(), d["version"].get<std::string>().c_str());
    if (d["cache"].get<bool>())
        printf("cache: yes, in %s\\%s\n", d["cache_spec"].get<std::string>().c_str(),
               d["cache_id"].get<std::string>().c_str());
    else
        printf("cache: no (a fresh folder per run)\n");
    printf("subsystem: %s\n", d["subsystem"].get<std::string>().c_str());
    printf("execution level: %s\n",
           d["execution_level"].is_null() ? "(none in the manifest)" : d["execution_level"].get<std::string>().c_str());
    if (d.contains("version_resource")) {
        // The strings come out in the order in which their names were first met in the resource.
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
    if (d["appended_bytes"].get<uint64_t>() != 0)
        printf("appended: %llu bytes after the image%s, which the launcher never reads\n",
               (unsigned long long)d["appended_bytes"].get<uint64_t>(), d["signed"].get<bool>() ? " and its signature" : "");
    print_refused_names(d);
}

} // namespace

// Options are checked before the file is opened, and the block is parsed and described in full
// before the first line is printed, so a file that is turned down produces an exception and no
// partial listing.
int command_list(const options &o)
{
    // -q among them: list prints nothing but what it shows.
    if (std::any_of(o.values.begin(), o.values.end(), [](const auto &v) { return v.first != "json"; }))
        throw usage_error("list takes no options but --json");
    std::string file = one_input(o, "file");
    // A launcher is its image and a block of at most max_block_bytes; the
    // bound keeps a device or a huge stray file from being read whole.
    std::vector<unsigned char> bytes = read_regular_file(file, max_block_bytes + (64u << 20), "file");
    // Built once because three checks below use it: an image that cannot be read as a launcher, a
    // bare file that does not parse, and a block that does not fill its file.
    const std::string not_ours = shown_name(file) + " is not a launcher or a payload block made by mervax-pack";

    // These defaults suit a bare block, which starts at byte 0 and may run to the end of the file;
    // a launcher replaces both.
    size_t block_at = 0, block_limit = bytes.size();
    // The two letters only choose the reader: any other Windows image also passes here and is
    // turned down by read_finished_launcher. The size is tested first so that an empty or one-byte
    // file is not read past its end.
    bool launcher = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
    finished_launcher finished;
    if (launcher) {
        try {
            finished = read_finished_launcher(bytes.data(), bytes.size());
        } catch (const image_error &e) {
            throw pack_error(not_ours + " (a Windows image: " + e.what() + ")");
        }
        block_at = static_cast<size_t>(finished.block_offset);
        // The limit is an offset in the file, not a length. With a block of 5000 bytes at 40960 it
        // is 45960, and the subtraction below hands parse_block 5000 bytes, which keeps a
        // signature or appended data out of its view.
        block_limit = block_at + static_cast<size_t>(finished.block_size);
    }
    parsed_block block;
    try {
        block = parse_block(bytes.data() + block_at, block_limit - block_at);
    } catch (const pack_error &e) {
        // A file that is not ours gets no numbers read from it as if it were.
        if (!launcher)
            throw pack_error(not_ours);
        // The launcher has already been recognized at this point, so the exact breach in its block
        // is worth reporting.
        throw pack_error("'" + file + "': " + e.what());
    }
    // A bare block must fill its file exactly: one that ends at byte 4800 of 5000 is turned down.
    // A launcher is exempt, since a certificate table or appended bytes may follow its block.
    if (!launcher && block.block_size != bytes.size())
        throw pack_error(not_ours + " (a block read from its start ends at byte " + std::to_string(block.block_size) +
                         " of " + std::to_string(bytes.size()) + ")");
    const nlohmann::ordered_json d = describe(bytes, block, launcher, finished);
    if (o.given("json"))
        printf("%s\n", d.dump(2).c_str());
    else
        print_description(d);
    // Refused or conflicting names do not change this result; a script has to look at
    // names_refused and names_conflict in the JSON form.
    return 0;
}
