// The application library's and the program's entry checks, and the choice
// among top-level DLLs, then programs.
#include "tools/pack/folder/library_choice.h"

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/dependencies/pe_dependencies.h"
#include "tools/pack/image/pe_image.h"

#include <cstdio>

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

std::optional<std::string> application_program_problem(const std::vector<unsigned char> &bytes)
{
    try {
        const pe_image image(bytes);
        if (image.machine() != pe_machine_amd64 || !image.is_pe32_plus()) {
            char machine[16];
            snprintf(machine, sizeof machine, "0x%04X", image.machine());
            return std::string("not a 64-bit x86 Windows program (machine ") + machine +
                   (image.machine() == pe_format::machine_i386 ? ", 32-bit x86" : "") +
                   (image.is_pe32_plus() ? "" : ", PE32") + ")";
        }
        if (image.is_dll())
            return std::string("a DLL, not a program (an application library goes with --library)");
        if (!image.is_executable_image())
            return std::string("not marked as an executable image (the linker left it unfinished)");
        if (image.subsystem() != pe_format::subsystem_windows_gui &&
            image.subsystem() != pe_format::subsystem_windows_console)
            return "a program of the subsystem " + std::to_string(image.subsystem()) +
                   ", not of Windows GUI (2) or console (3), which are all that Windows starts as a process";
        return std::nullopt;
    } catch (const pe_format_error &e) {
        return std::string(e.what());
    }
}

namespace {

const char *const ask_library = "name the application library with --library";

// The candidates as a refusal names them: with their problems, set apart
// by semicolons, or without, by commas.
std::string candidate_list(const std::vector<const library_candidate *> &candidates, bool with_problems)
{
    std::string list;
    for (const library_candidate *c : candidates) {
        list += (list.empty() ? "" : with_problems ? "; " : ", ") + shown_name(c->relative);
        if (with_problems && c->problem)
            list += ": " + *c->problem;
    }
    return list;
}

std::vector<const library_candidate *> usable_of(const std::vector<library_candidate> &candidates)
{
    std::vector<const library_candidate *> usable;
    for (const library_candidate &c : candidates)
        if (!c.problem)
            usable.push_back(&c);
    return usable;
}

std::vector<const library_candidate *> all_of(const std::vector<library_candidate> &candidates)
{
    std::vector<const library_candidate *> all;
    for (const library_candidate &c : candidates)
        all.push_back(&c);
    return all;
}

} // namespace

library_choice choose_application_library(const std::vector<library_candidate> &candidates)
{
    library_choice choice;
    const std::vector<const library_candidate *> usable = usable_of(candidates);
    if (usable.size() == 1) {
        choice.library = usable.front()->relative;
        return choice;
    }
    if (candidates.empty()) {
        choice.refusal = std::string("there is no .dll at the top level; ") + ask_library;
        return choice;
    }
    // With none usable each candidate comes with its problem.
    if (usable.empty())
        choice.refusal = "no top-level .dll exports run_code as a function (" + candidate_list(all_of(candidates), true) +
                         "); " + ask_library;
    else
        choice.refusal = "several top-level .dll files export run_code (" + candidate_list(usable, false) + "); " +
                         ask_library;
    return choice;
}

library_choice choose_application_program(const std::vector<library_candidate> &libraries,
                                          const std::vector<library_candidate> &programs)
{
    library_choice choice;
    const std::vector<const library_candidate *> usable = usable_of(programs);
    if (usable.size() == 1) {
        choice.library = usable.front()->relative;
        return choice;
    }
    if (usable.size() > 1) {
        choice.refusal = "no top-level .dll exports run_code, and several top-level .exe files are 64-bit Windows "
                         "programs (" + candidate_list(usable, false) + "); name the program with --program";
        return choice;
    }
    std::vector<const library_candidate *> all = all_of(libraries);
    for (const library_candidate *c : all_of(programs))
        all.push_back(c);
    choice.refusal = "no top-level .dll exports run_code as a function and no top-level .exe is a 64-bit Windows "
                     "program (" + candidate_list(all, true) + "); " + ask_library + " or the program with --program";
    return choice;
}
