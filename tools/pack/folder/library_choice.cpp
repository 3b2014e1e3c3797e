// The application library's entry check and the choice among top-level DLLs.
#include "tools/pack/folder/library_choice.h"

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/dependencies/pe_dependencies.h"

std::optional<std::string> application_entry_problem(const std::vector<unsigned char> &bytes)
{
    // Format, machine and DLL-ness as the packer has always checked them.
    if (std::optional<std::string> problem = application_library_problem(bytes))
        return problem;
    try {
        switch (pe_tables(bytes).export_named("run_code")) {
        case export_kind::function:
            return std::nullopt;
        case export_kind::absent:
            return std::string("the DLL exports no run_code");
        case export_kind::forwarded:
            return std::string("run_code is forwarded to another DLL; export the function itself");
        case export_kind::data:
            break;
        }
        return std::string("run_code is exported as data, not as a function");
    } catch (const pe_format_error &e) {
        return std::string(e.what());
    }
}

library_choice choose_application_library(const std::vector<library_candidate> &candidates)
{
    const char *const ask = "; name the application library with --library";
    library_choice choice;
    std::vector<const library_candidate *> usable;
    for (const library_candidate &c : candidates)
        if (!c.problem)
            usable.push_back(&c);
    if (usable.size() == 1) {
        choice.library = usable.front()->relative;
        return choice;
    }
    if (candidates.empty()) {
        choice.refusal = std::string("there is no .dll at the top level") + ask;
        return choice;
    }
    // With none usable each candidate comes with its problem, so those
    // entries are set apart by semicolons.
    const char *const separator = usable.empty() ? "; " : ", ";
    std::string list;
    for (const library_candidate &c : candidates) {
        if (usable.size() > 1 && c.problem)
            continue;
        list += (list.empty() ? "" : separator) + shown_name(c.relative);
        if (c.problem)
            list += ": " + *c.problem;
    }
    if (usable.empty())
        choice.refusal = "no top-level .dll exports run_code as a function (" + list + ")" + ask;
    else
        choice.refusal = "several top-level .dll files export run_code (" + list + ")" + ask;
    return choice;
}
