// The dependency walk: every carried DLL's tables, each name looked up as
// the launcher's load will look for it.
#include "tools/pack/dependencies/dependency_check.h"

#include <deque>
#include <map>
#include <optional>
#include <set>

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/folder/name_case.h"
#include "tools/pack/dependencies/pe_dependencies.h"
#include "tools/pack/dependencies/system_libraries.h"

namespace {

struct library_tables {
    std::optional<std::string> problem; // why the file is no usable PE image
    uint16_t machine = 0;
    std::vector<std::string> imports, delay_imports;
};

library_tables read_tables(const std::vector<unsigned char> &bytes)
{
    library_tables t;
    try {
        pe_tables pe(bytes);
        t.machine = pe.machine();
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

class walk {
public:
    explicit walk(const dependency_check_input &input) : input_(input)
    {
        for (size_t i = 0; i < input.files.size(); i++) {
            by_key_.emplace(windows_name_key(input.files[i]), i);
            by_file_name_.emplace(windows_name_key(file_name_of(input.files[i])), i);
        }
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
        for (size_t i = 0; i < input_.files.size(); i++)
            if (ends_with_dll(input_.files[i]))
                enqueue(i);
        while (!queue_.empty()) {
            size_t index = queue_.front();
            queue_.pop_front();
            check_importer(index);
        }
        // A carried .dll that no one imports and that cannot be read is left
        // as it is: it may be data that only looks like a DLL by its name.
        for (const auto &[index, tables] : tables_)
            if (tables.problem && !imported_.count(index))
                add(dependency_severity::warning, input_.files[index], "",
                    shown_name(input_.files[index]) + " is not a Windows DLL (" + *tables.problem +
                        "); what it imports is not checked");
        for (const auto &[key, name] : allowed_)
            if (!allowed_used_.count(key))
                add(dependency_severity::warning, "", name,
                    "--allow-missing " + shown_name(name) + ": no file imports a DLL of that name that the folder lacks");
        report_.files_read = tables_.size();
        return std::move(report_);
    }

private:
    const dependency_check_input &input_;
    std::map<std::u16string, size_t> by_key_, by_file_name_;
    std::map<std::u16string, std::string> allowed_;
    std::set<std::u16string> allowed_used_;
    std::map<size_t, library_tables> tables_;
    std::set<size_t> queued_, imported_;
    std::deque<size_t> queue_;
    dependency_report report_;

    void enqueue(size_t index)
    {
        if (queued_.insert(index).second)
            queue_.push_back(index);
    }

    const library_tables &tables_of(size_t index)
    {
        auto it = tables_.find(index);
        if (it == tables_.end())
            it = tables_.emplace(index, read_tables(input_.read(input_.files[index]))).first;
        return it->second;
    }

    void add(dependency_severity severity, const std::string &importer, const std::string &library,
             const std::string &message)
    {
        report_.findings.push_back({severity, importer, library, message});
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
        const std::string &importer = input_.files[importer_index];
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
                    lead + ", but the folder's " + shown_name(input_.files[*found]) + " is not a Windows DLL (" +
                        *target.problem + ")");
            else if (target.machine != importer_machine)
                add(dependency_severity::refusal, importer, name,
                    lead + ", but the folder's " + shown_name(input_.files[*found]) + " is a " +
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
        if (origin == library_origin::vc_redist) {
            add(dependency_severity::warning, importer, name,
                lead + ", a Visual C++ runtime DLL that the folder does not carry: target machines need the "
                       "Visual C++ redistributable (carry the DLL, or --allow-missing " + wanted + " if they have it)");
            return;
        }
        std::string where;
        auto elsewhere = by_file_name_.find(key);
        if (elsewhere != by_file_name_.end())
            where = " (the folder has " + shown_name(input_.files[elsewhere->second]) +
                    ", but the load does not look in that folder)";
        add(dependency_severity::refusal, importer, name,
            lead + ", which the folder does not carry and Windows does not provide" + where +
                ": add it beside the application library, or --allow-missing " + wanted +
                " if the target machines have it");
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
