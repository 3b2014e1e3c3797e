// The dependency walk: every carried DLL's tables, each name looked up as
// the launcher's load will look for it; a name that no carried file
// provides is collected from the --dll-path folders, or refused in one line
// that says where a copy lies.
#include "tools/pack/dependencies/dependency_check.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/folder/name_case.h"
#include "tools/pack/host/pack_error.h"
#include "tools/pack/dependencies/pe_dependencies.h"
#include "tools/pack/dependencies/system_libraries.h"

namespace {

struct library_tables {
    std::optional<std::string> problem; // why the file is no usable PE image
    uint16_t machine = 0;
    bool is_dll = false;
    std::vector<std::string> imports, delay_imports;
};

library_tables read_tables(const std::vector<unsigned char> &bytes)
{
    library_tables t;
    try {
        pe_tables pe(bytes);
        t.machine = pe.machine();
        t.is_dll = pe.is_dll();
        t.imports = pe.imported_libraries();
        t.delay_imports = pe.delay_loaded_libraries();
    } catch (const pe_format_error &e) {
        t.problem = e.what();
    }
    return t;
}

const char *machine_name(uint16_t machine)
{
    switch (machine) {
    case 0x8664:
        return "64-bit x86";
    case 0x14C:
        return "32-bit x86";
    case 0xAA64:
        return "64-bit ARM";
    default:
        return "foreign";
    }
}

// The loader's rule for a name without an extension: it appends ".dll"; a
// final dot says "no extension" and is dropped.
std::string as_loaded(const std::string &name)
{
    if (!name.empty() && name.back() == '.')
        return name.substr(0, name.size() - 1);
    if (name.find('.') == std::string::npos)
        return name + ".dll";
    return name;
}

std::string folder_of(const std::string &relative)
{
    size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
}

std::string file_name_of(const std::string &relative)
{
    size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

bool ends_with_dll(const std::string &relative)
{
    std::u16string key = windows_name_key(relative);
    return key.size() >= 4 && key.compare(key.size() - 4, 4, u".DLL") == 0;
}

// Names of a list joined as a sentence: "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string joined_names(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// Importers named on a missing DLL's line; past this many the line says how
// many more there are, so that a folder of plugins gives one readable line.
constexpr size_t max_importers_named = 8;

class walk {
public:
    explicit walk(const dependency_check_input &input) : input_(input), files_(input.files)
    {
        for (size_t i = 0; i < files_.size(); i++)
            note_file(i);
        for (const std::string &name : input.allowed_missing)
            allowed_.emplace(windows_name_key(as_loaded(name)), name);
    }

    dependency_report run()
    {
        auto library = by_key_.find(windows_name_key(input_.library));
        if (library != by_key_.end()) {
            enqueue(library->second);
            const library_tables &tables = tables_of(library->second);
            imported_.insert(library->second); // needed whether or not it reads
            if (tables.problem)
                add(dependency_severity::refusal, input_.library, "",
                    "application library " + shown_name(input_.library) + " is not a Windows DLL (" +
                        *tables.problem + ")");
        }
        for (size_t i = 0; i < files_.size(); i++)
            if (ends_with_dll(files_[i]))
                enqueue(i);
        while (!queue_.empty()) {
            size_t index = queue_.front();
            queue_.pop_front();
            check_importer(index);
        }
        for (const auto &[key, missing] : missing_)
            report_.findings[missing.finding].message = missing_message(missing);
        // A carried .dll that no one imports and that cannot be read is left
        // as it is: it may be data that only looks like a DLL by its name.
        for (const auto &[index, tables] : tables_)
            if (tables.problem && !imported_.count(index))
                add(dependency_severity::warning, files_[index], "",
                    shown_name(files_[index]) + " is not a Windows DLL (" + *tables.problem +
                        "); what it imports is not checked");
        for (const auto &[key, name] : allowed_)
            if (!allowed_used_.count(key))
                add(dependency_severity::warning, "", name,
                    "--allow-missing " + shown_name(name) + ": no file imports a DLL of that name that the folder lacks");
        report_.files_read = tables_.size();
        return std::move(report_);
    }

private:
    // A DLL that neither the folder nor the --dll-path folders provide: one
    // finding, whose message is written once every importer is known.
    struct missing_library {
        size_t finding;
        std::string wanted; // as the loader looks for it
        uint16_t machine;   // of the first importer
        std::vector<bool> delayed; // per importer of the finding
    };

    const dependency_check_input &input_;
    // The carried files, then the collected ones.
    std::vector<std::string> files_;
    std::map<std::u16string, size_t> by_key_;
    std::multimap<std::u16string, size_t> by_file_name_;
    std::map<std::u16string, std::string> allowed_;
    std::set<std::u16string> allowed_used_;
    std::map<std::u16string, size_t> collected_; // by the loaded name's key
    std::map<std::u16string, missing_library> missing_;
    std::map<size_t, library_tables> tables_;
    std::set<size_t> queued_, imported_;
    std::deque<size_t> queue_;
    dependency_report report_;
    bool searched_ = false;
    std::vector<std::string> searched_folders_;

    void note_file(size_t index)
    {
        by_key_.emplace(windows_name_key(files_[index]), index);
        by_file_name_.emplace(windows_name_key(file_name_of(files_[index])), index);
    }

    void enqueue(size_t index)
    {
        if (queued_.insert(index).second)
            queue_.push_back(index);
    }

    // Collected files have their tables from the moment they are taken.
    const library_tables &tables_of(size_t index)
    {
        auto it = tables_.find(index);
        if (it == tables_.end())
            it = tables_.emplace(index, read_tables(input_.read(files_[index]))).first;
        return it->second;
    }

    void add(dependency_severity severity, const std::string &importer, const std::string &library,
             const std::string &message)
    {
        report_.findings.push_back({severity, importer, library, message, {}});
    }

    std::optional<size_t> carried(const std::string &relative) const
    {
        auto it = by_key_.find(windows_name_key(relative));
        return it == by_key_.end() ? std::nullopt : std::optional<size_t>(it->second);
    }

    void check_importer(size_t index)
    {
        // Copies: resolving may read more files into tables_.
        const library_tables tables = tables_of(index);
        if (tables.problem)
            return;
        std::set<std::u16string> seen;
        for (int delayed = 0; delayed < 2; delayed++)
            for (const std::string &name : delayed ? tables.delay_imports : tables.imports)
                if (seen.insert(windows_name_key(as_loaded(name))).second)
                    resolve(index, tables.machine, name, delayed != 0);
    }

    // The child loads the application library with LoadLibraryExW and
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | _USER_DIRS | _SYSTEM32, after adding
    // the target folder with AddDllDirectory: a DLL is looked for in the
    // folder of the DLL that needs it, in the target folder's root and in the
    // system folder, never on PATH. One in another subfolder is not found.
    void resolve(size_t importer_index, uint16_t importer_machine, const std::string &name, bool delayed)
    {
        const std::string importer = files_[importer_index];
        const std::string wanted = as_loaded(name);
        const std::string lead = shown_name(importer) + (delayed ? " delay-loads " : " imports ") + shown_name(name);
        std::optional<size_t> found = carried(folder_of(importer) + wanted);
        if (!found)
            found = carried(wanted);
        if (found) {
            imported_.insert(*found);
            const library_tables &target = tables_of(*found);
            if (target.problem)
                add(dependency_severity::refusal, importer, name,
                    lead + ", but the folder's " + shown_name(files_[*found]) + " is not a Windows DLL (" +
                        *target.problem + ")");
            else if (target.machine != importer_machine)
                add(dependency_severity::refusal, importer, name,
                    lead + ", but the folder's " + shown_name(files_[*found]) + " is a " +
                        machine_name(target.machine) + " DLL and the importer is " + machine_name(importer_machine));
            else
                enqueue(*found);
            return;
        }
        const std::u16string key = windows_name_key(wanted);
        const library_origin origin = origin_of_library(wanted);
        if (origin == library_origin::system || origin == library_origin::api_set)
            return;
        if (allowed_.count(key)) {
            allowed_used_.insert(key);
            return;
        }
        // A collected DLL lies beside the library, which the loader searches
        // for every DLL of the load (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR).
        if (collected_.count(key) || collect(importer_machine, wanted))
            return;
        if (origin == library_origin::vc_redist) {
            add(dependency_severity::warning, importer, name,
                lead + ", a Visual C++ runtime DLL that the folder does not carry: target machines need the "
                       "Visual C++ redistributable (carry the DLL, or --allow-missing " + wanted + " if they have it)");
            return;
        }
        auto [it, fresh] = missing_.try_emplace(key);
        missing_library &missing = it->second;
        if (fresh) {
            missing = {report_.findings.size(), wanted, importer_machine, {}};
            add(dependency_severity::refusal, importer, name, "");
            look_past(importer_machine, wanted);
        }
        report_.findings[missing.finding].importers.push_back(importer);
        missing.delayed.push_back(delayed);
    }

    // Why a file outside the folder cannot serve an importer of machine, or
    // nothing when it can.
    static std::optional<std::string> unfit(const library_tables &tables, uint16_t machine)
    {
        if (tables.problem)
            return "not a Windows DLL (" + *tables.problem + ")";
        if (tables.machine != machine)
            return std::string("a ") + machine_name(tables.machine) + " DLL";
        if (!tables.is_dll)
            return "a Windows program, not a DLL";
        return std::nullopt;
    }

    // The first copy of wanted in the --dll-path folders that an importer of
    // machine can load, taken beside the library; false when none is.
    bool collect(uint16_t machine, const std::string &wanted)
    {
        if (input_.dll_path.empty() || !input_.find_in_folder)
            return false;
        collected_dll taken;
        for (const std::string &folder : input_.dll_path) {
            const std::optional<std::string> file = input_.find_in_folder(folder, wanted);
            if (!file)
                continue;
            const std::string path = folder + "/" + *file;
            library_tables tables = read_tables(input_.read_outside(path));
            if (std::optional<std::string> why = unfit(tables, machine)) {
                taken.passed_over.push_back({path, *why});
                continue;
            }
            taken.relative = folder_of(input_.library) + *file;
            // A file of that name beside the library that the importer's
            // search does not reach stays the folder's: nothing is replaced.
            if (carried(taken.relative))
                return false;
            taken.source = path;
            taken.folder = folder;
            files_.push_back(taken.relative);
            const size_t index = files_.size() - 1;
            note_file(index);
            tables_.emplace(index, std::move(tables));
            collected_.emplace(windows_name_key(wanted), index);
            imported_.insert(index);
            enqueue(index);
            report_.collected.push_back(std::move(taken));
            return true;
        }
        return false;
    }

    // A missing DLL of which this machine has a copy that would serve: what
    // that copy imports is looked up as if it were carried beside the
    // library (it is not, and nothing finds it there), so that one run names
    // every DLL the user must add, not only the first of a chain.
    void look_past(uint16_t machine, const std::string &wanted)
    {
        for (const std::string &folder : searched_folders()) {
            const std::optional<std::string> file = input_.find_in_folder(folder, wanted);
            if (!file)
                continue;
            library_tables tables;
            try {
                tables = read_tables(input_.read_outside(folder + "/" + *file));
            } catch (const pack_error &) {
                continue;
            }
            if (unfit(tables, machine))
                continue;
            files_.push_back(folder_of(input_.library) + *file);
            const size_t index = files_.size() - 1;
            tables_.emplace(index, std::move(tables));
            imported_.insert(index);
            enqueue(index);
            return;
        }
    }

    // One line for a missing DLL: its importers, where the folder and this
    // machine hold a file of its name, and what the user can do.
    std::string missing_message(const missing_library &missing)
    {
        const dependency_finding &finding = report_.findings[missing.finding];
        const std::vector<std::string> &importers = finding.importers;
        std::string lead;
        if (importers.size() == 1) {
            lead = shown_name(importers[0]) + (missing.delayed[0] ? " delay-loads " : " imports ");
        } else {
            std::vector<std::string> named;
            for (size_t i = 0; i < importers.size() && i < max_importers_named; i++)
                named.push_back(shown_name(importers[i]) + (missing.delayed[i] ? " (delay-loaded)" : ""));
            if (importers.size() > max_importers_named)
                named.push_back(std::to_string(importers.size() - max_importers_named) + " more");
            lead = joined_names(named) + " import ";
        }
        lead += shown_name(finding.library);

        std::vector<std::string> places;
        std::vector<std::string> in_tree;
        const auto range = by_file_name_.equal_range(windows_name_key(missing.wanted));
        for (auto it = range.first; it != range.second; ++it)
            in_tree.push_back(shown_name(files_[it->second]));
        if (!in_tree.empty())
            places.push_back("the folder has " + joined_names(in_tree) + ", but the load does not look in " +
                             (in_tree.size() == 1 ? "that folder" : "those folders"));
        // The folders by what their file is, in the order first met.
        std::optional<std::string> usable;
        std::vector<std::pair<std::string, std::vector<std::string>>> copies;
        for (const std::string &folder : searched_folders()) {
            const std::optional<std::string> file = input_.find_in_folder(folder, missing.wanted);
            if (!file)
                continue;
            std::optional<std::string> why;
            try {
                why = unfit(read_tables(input_.read_outside(folder + "/" + *file)), missing.machine);
            } catch (const pack_error &e) {
                why = e.what();
            }
            if (!why && !usable)
                usable = folder;
            const std::string kind = why ? *why + " of that name, which it cannot load,"
                                         : std::string("a ") + machine_name(missing.machine) + " copy";
            auto group = std::find_if(copies.begin(), copies.end(), [&](const auto &c) { return c.first == kind; });
            if (group == copies.end())
                group = copies.insert(copies.end(), {kind, {}});
            group->second.push_back(shown_name(folder));
        }
        if (!copies.empty()) {
            std::string text = "on this machine ";
            for (size_t i = 0; i < copies.size(); i++)
                text += (i == 0 ? "" : "; ") + copies[i].first + " is in " + joined_names(copies[i].second);
            places.push_back(text);
        }
        std::string where;
        for (const std::string &place : places)
            where += (where.empty() ? " (" : "; ") + place;
        if (!where.empty())
            where += ")";
        return lead + ", which the folder does not carry and Windows does not provide" + where + ": " +
               (usable ? "give --dll-path " + shown_name(*usable) + ", add" : "add") +
               " it beside the application library, or --allow-missing " + missing.wanted +
               " if the target machines have it";
    }

    // The --dll-path folders, then the others, each once.
    const std::vector<std::string> &searched_folders()
    {
        if (searched_ || !input_.find_in_folder)
            return searched_folders_;
        searched_ = true;
        std::vector<std::string> others;
        if (input_.other_folders)
            others = input_.other_folders();
        const std::vector<std::string> *lists[] = {&input_.dll_path, &others};
        for (const std::vector<std::string> *list : lists)
            for (const std::string &folder : *list)
                if (std::find(searched_folders_.begin(), searched_folders_.end(), folder) == searched_folders_.end())
                    searched_folders_.push_back(folder);
        return searched_folders_;
    }
};

} // namespace

bool dependency_report::refused() const
{
    for (const dependency_finding &f : findings)
        if (f.severity == dependency_severity::refusal)
            return true;
    return false;
}

dependency_report check_dependencies(const dependency_check_input &input)
{
    return walk(input).run();
}
