// Folder scan and the rules for names that a Windows target folder can hold.
// Names are checked on the host's bytes, before any conversion, so that a
// refusal can quote exactly what is on disk.
#include "tools/pack/folder/app_folder.h"
#include "tools/pack/folder/entry_order.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/pack/host/host_files.h"
#include "tools/pack/folder/library_choice.h"
#include "tools/pack/folder/name_case.h"
#include "tools/pack/host/pack_error.h"
#include "payload/format.h"
#include "tools/pack/host/text_utf.h"

// A usual per-run target folder ({TEMP}\onefile_... under a user profile)
// takes about this many UTF-16 units; longer names risk the launcher's
// full-path limit on a real machine.
constexpr size_t usual_target_units = 200;

std::string shown_name(const std::string &name)
{
    std::string out = "'";
    bool valid = utf8_to_utf16(name).has_value();
    for (char byte : name) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !valid)) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::optional<std::string> component_problem(const std::string &component)
{
    // The rules are Windows's and apply to UTF-16; the messages quote the
    // host's bytes.
    std::optional<std::u16string> units = utf8_to_utf16(component);
    if (!units)
        return "the name is not valid UTF-8";
    name_problem problem = windows_name_problem(units->data(), units->size());
    // The character that a character rule refused: the first that breaks one.
    auto offending = [&] {
        for (char16_t c : *units)
            if (name_character_problem(c) != NAME_OK)
                return static_cast<unsigned char>(c);
        return static_cast<unsigned char>(0);
    };
    switch (problem) {
    case NAME_OK:
        return std::nullopt;
    case NAME_EMPTY:
        return "it has an empty name component";
    case NAME_DOT_OR_DOTDOT:
        return "'" + component + "' as a name component would leave its folder";
    case NAME_CONTROL_CHARACTER: {
        char hex[8];
        snprintf(hex, sizeof hex, "0x%02X", offending());
        return std::string("the name holds the control character ") + hex;
    }
    case NAME_BACKSLASH:
        return "the name holds a backslash, which Windows reads as a folder separator";
    case NAME_SLASH:
        return "the name holds a slash, which Windows reads as a folder separator";
    case NAME_COLON:
        return "the name holds a colon, which Windows reserves for drives and streams";
    case NAME_FORBIDDEN_CHARACTER:
        return std::string("the name holds '") + static_cast<char>(offending()) +
               "', which Windows does not allow in file names";
    case NAME_TRAILING_DOT_OR_BLANK:
        return "the name ends in a dot or a blank, which Windows drops";
    case NAME_RESERVED_DEVICE: {
        std::string base = component.substr(0, component.find('.'));
        while (!base.empty() && base.back() == ' ')
            base.pop_back();
        return "'" + base + "' is a reserved device name on Windows";
    }
    }
    return std::nullopt;
}

std::optional<std::string> payload_name_refusal(const std::u16string &name)
{
    if (payload_name_problem(name.data(), name.size()) == NAME_OK)
        return std::nullopt;
    // The reason is the first refused component's, in the words of the
    // folder rules.
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); i++) {
        if (i < name.size() && name[i] != u'\\')
            continue;
        if (windows_name_problem(name.data() + start, i - start) != NAME_OK)
            if (std::optional<std::string> problem = component_problem(utf16_to_utf8(name.substr(start, i - start))))
                return problem;
        start = i + 1;
    }
    return "the name leaves the run folder";
}

std::FILE *open_entry(const pack_entry &entry) { return open_entry_stream(entry.root, entry.relative, entry.identity); }

std::vector<unsigned char> read_entry(const pack_entry &entry)
{
    std::FILE *file = open_entry(entry);
    std::vector<unsigned char> bytes;
    unsigned char buffer[1 << 16];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed)
        throw pack_error("cannot read " + shown_name(entry.relative));
    return bytes;
}

namespace {

std::u16string payload_name(const std::string &relative)
{
    std::u16string name = *utf8_to_utf16(relative);
    std::replace(name.begin(), name.end(), u'/', u'\\');
    return name;
}

// Whether the file open at fd starts as a Windows image does; only those
// are read whole to see whether this packer made them.
bool starts_as_image(std::FILE *file)
{
    unsigned char head[2];
    return fread(head, 1, sizeof head, file) == 2 && head[0] == 'M' && head[1] == 'Z';
}

struct scanner {
    std::string root;
    const exclude_list *excludes = nullptr;
    std::vector<pack_entry> files;
    // Every file and folder by its case-folded payload name, to find names
    // that Windows would take for one.
    std::map<std::u16string, std::string> folded;

    bool is_earlier_launcher(const pack_entry &entry)
    {
        std::FILE *file = open_entry(entry);
        const bool image = starts_as_image(file);
        fclose(file);
        if (!image)
            return false;
        const std::vector<unsigned char> bytes = read_entry(entry);
        return is_packer_launcher(bytes.data(), bytes.size());
    }

    [[noreturn]] void refuse(const std::string &relative, const std::string &reason)
    {
        throw pack_error("refusing " + shown_name(relative) + ": " + reason);
    }

    void note_name(const std::string &relative)
    {
        std::u16string name = payload_name(relative);
        if (name.size() > PAYLOAD_NAME_MAX_TEXT_UNITS)
            refuse(relative, "the name is " + std::to_string(name.size()) +
                                 " UTF-16 units long, more than the " + std::to_string(PAYLOAD_NAME_MAX_TEXT_UNITS) +
                                 " that a payload name can hold");
        auto [it, fresh] = folded.emplace(windows_upcase(name), relative);
        if (!fresh)
            throw pack_error("refusing " + shown_name(relative) + ": it differs from " +
                             shown_name(it->second) +
                             " only in letter case, and Windows would take them for one name");
    }

    // Walks the folder whose name relative to the root is relative. The
    // names are sorted so that warnings and refusals come in the same order
    // on every machine.
    void walk(const std::string &relative)
    {
        std::vector<std::string> names = folder_names(root, relative);
        if (names.empty() && !relative.empty())
            pack_warning("empty folder " + shown_name(relative) +
                         " is left out: the payload carries files only");
        // Only so that warnings and refusals come in the same order on every
        // machine; the entries' order is entry_order's.
        std::sort(names.begin(), names.end());
        for (const std::string &leaf : names)
            visit(relative.empty() ? leaf : relative + "/" + leaf, leaf);
    }

    void visit(const std::string &rel, const std::string &leaf)
    {
        // Before any rule on names: what is left out may hold names that
        // Windows refuses (a .git folder, a build tree). A folder is asked
        // for as a path inside it, so that "build/" and "build/**" both leave
        // it out without its files being looked at.
        const bool as_file = excludes->excluding(rel).has_value();
        const bool as_folder = excludes->excluding(rel + "/").has_value();
        if (as_file || as_folder) {
            const bool folder = look_at_entry(root, rel).target.kind == file_kind::directory;
            if (folder ? as_folder : as_file)
                return;
        }
        if (auto problem = component_problem(leaf))
            refuse(rel, *problem);
        // The launcher writes its child host under this name at the top of
        // the run folder; an entry of the name would be overwritten by it.
        if (rel == leaf && windows_name_key(leaf) == windows_name_key(RUN_HOST_NAME))
            refuse(rel, "the launcher writes its child host under this name into the run folder");
        note_name(rel);
        const entry_look look = look_at_entry(root, rel);
        if (look.own.kind == file_kind::missing)
            refuse(rel, "cannot read it: " + look.problem);
        switch (look.link) {
        case link_end::none:
            break;
        case link_end::loops:
            refuse(rel, "it is a link that loops back on itself");
        case link_end::dangling:
            refuse(rel, "it is a dangling link");
        case link_end::unreadable:
            refuse(rel, "cannot follow the link: " + look.problem);
        }
        if (look.own.kind == file_kind::symbolic_link && look.target.kind == file_kind::directory)
            refuse(rel, "it is a link to a folder; the payload carries files only (copy the folder instead)");
        if (look.may_lead_elsewhere && look.target.kind == file_kind::regular) {
            // A folder packed by someone else (a CI job) must not carry a
            // file from elsewhere on the machine under an innocent name.
            const link_destination where = where_link_leads(root, rel);
            if (!where.problem.empty())
                refuse(rel, "cannot follow the link: " + where.problem);
            if (!where.inside)
                refuse(rel, "it is a link to " + shown_name(where.path) + ", outside the folder");
        }
        if (look.target.kind == file_kind::directory) {
            walk(rel);
        } else if (look.target.kind == file_kind::regular) {
            pack_entry entry{root, rel, payload_name(rel), look.target.size, look.target.identity};
            if (is_earlier_launcher(entry)) {
                pack_warning("leaving out " + shown_name(rel) +
                             ": it is a launcher made by mervax-pack, which never packs its own launchers");
                return;
            }
            files.push_back(std::move(entry));
        } else {
            refuse(rel, "it is not a regular file (a device, pipe or socket)");
        }
    }
};

bool ends_with_dll(const std::string &name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char &c : tail)
        c = (char)tolower((unsigned char)c);
    return tail == ".dll";
}

// The application folder, refused when it is missing or not a folder.
void check_app_folder(const std::string &app_dir)
{
    const file_status top = file_status_of(app_dir, true);
    if (top.kind == file_kind::missing)
        throw pack_error("application folder " + shown_name(app_dir) + ": " + std::strerror(ENOENT));
    if (top.kind != file_kind::directory)
        throw pack_error("application folder " + shown_name(app_dir) + " is not a folder");
}

// What the messages call the application of each kind, and its option.
const char *kind_noun(application_kind kind) { return kind == application_kind::program ? "program" : "application library"; }
const char *kind_option(application_kind kind) { return kind == application_kind::program ? "--program" : "--library"; }

// --library or --program as a path inside the folder with '/' between its
// names, refused before the scan when it leaves the folder or names what no
// payload entry can be.
std::string given_application_path(const std::string &application, application_kind kind)
{
    const std::string option = kind_option(kind);
    std::string given = application;
    std::replace(given.begin(), given.end(), '\\', '/');
    if (given.empty() || given.front() == '/' || (given.size() >= 2 && given[1] == ':'))
        throw pack_error(option + " " + shown_name(application) + ": give the " +
                         (kind == application_kind::program ? "program" : "library") +
                         "'s path relative to the application folder");
    size_t start = 0;
    while (true) {
        size_t slash = given.find('/', start);
        std::string component = given.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (auto problem = component_problem(component))
            throw pack_error(option + " " + shown_name(application) + ": " + *problem);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return given;
}

// Every file of the folder that the excludes leave in.
std::vector<pack_entry> scan_files(const std::string &app_dir, const scan_rules &rules)
{
    scanner scan;
    scan.root = app_dir;
    scan.excludes = &rules.excludes;
    while (scan.root.size() > 1 && (scan.root.back() == '/' || scan.root.back() == '\\') &&
           !(scan.root.size() == 3 && scan.root[1] == ':'))
        scan.root.pop_back();
    scan.walk("");
    return std::move(scan.files);
}

// The library when --library does not name it.
std::string chosen_library(const std::vector<pack_entry> &files, const std::string &app_dir)
{
    // Several top-level DLLs are usual (the runtime's beside the
    // application's); the one the launcher can hand off to is the one.
    std::vector<library_candidate> candidates;
    for (const pack_entry &f : files)
        if (f.relative.find('/') == std::string::npos && ends_with_dll(f.relative))
            candidates.push_back({f.relative, application_entry_problem(read_entry(f))});
    if (candidates.empty())
        throw pack_error("application folder " + shown_name(app_dir) +
                         " has no .dll at its top level: name the application library with --library");
    std::sort(candidates.begin(), candidates.end(),
              [](const library_candidate &a, const library_candidate &b) { return a.relative < b.relative; });
    // The only one is the library; its own problem is the refusal.
    if (candidates.size() == 1)
        candidates.front().problem.reset();
    library_choice choice = choose_application_library(candidates);
    if (!choice.library)
        throw pack_error("application folder " + shown_name(app_dir) + ": " + choice.refusal);
    return *choice.library;
}

// The files in payload order with the application first, refused when it
// is a folder or is not in the folder at all.
void order_with_application_first(std::vector<pack_entry> &files, const std::string &wanted, application_kind kind,
                                  const std::string &app_dir)
{
    if (put_in_payload_order(files, wanted))
        return;
    std::string prefix = wanted + "/";
    bool folder = std::any_of(files.begin(), files.end(),
                              [&](const pack_entry &f) { return f.relative.rfind(prefix, 0) == 0; });
    const std::string named = std::string(kind_noun(kind)) + " " + shown_name(wanted);
    if (folder)
        throw pack_error(named + " is a folder, not a file");
    throw pack_error(named + " is missing from " + shown_name(app_dir));
}

void warn_of_long_names(const std::vector<pack_entry> &files)
{
    for (const pack_entry &f : files) {
        // The target folder, a backslash, the name and the NUL.
        if (usual_target_units + 1 + f.name.size() + 1 > PAYLOAD_FULL_PATH_MAX_UNITS)
            pack_warning(shown_name(f.relative) + " is " + std::to_string(f.name.size()) +
                         " UTF-16 units long: under a usual target folder of about " +
                         std::to_string(usual_target_units) + " units its full path passes the launcher's " +
                         std::to_string(PAYLOAD_FULL_PATH_MAX_UNITS) + "-unit limit");
    }
}

} // namespace

application_folder scan_app_folder(const std::string &app_dir, const scan_rules &rules)
{
    check_app_folder(app_dir);
    application_folder folder;
    std::string wanted;
    if (rules.program) {
        folder.kind = application_kind::program;
        wanted = given_application_path(*rules.program, folder.kind);
    } else if (rules.library) {
        wanted = given_application_path(*rules.library, folder.kind);
    }
    folder.entries = scan_files(app_dir, rules);
    if (!rules.library && !rules.program)
        wanted = chosen_library(folder.entries, app_dir);
    order_with_application_first(folder.entries, wanted, folder.kind, app_dir);
    warn_of_long_names(folder.entries);
    return folder;
}

std::vector<pack_entry> scan_app_folder(const std::string &app_dir,
                                        const std::optional<std::string> &library)
{
    scan_rules rules;
    rules.library = library;
    return scan_app_folder(app_dir, rules).entries;
}
