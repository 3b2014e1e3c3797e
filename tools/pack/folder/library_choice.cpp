// The application library's entry check and the choice among top-level DLLs.
#include "tools/pack/folder/library_choice.h"

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/dependencies/pe_dependencies.h"
#include "tools/pack/image/pe_image.h"

#include <cstdio>

// Returns nothing when the DLL can serve as the application library, otherwise the reason as text.
// The general library check runs first, so the export lookup is reached only by bytes that passed
// it, and its message wins when both would fail.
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
            // Leaves the switch for the return below it, which keeps a return on the path after
            // the switch.
            break;
        }
        return std::string("run_code is exported as data, not as a function");
    } catch (const pe_format_error &e) {
        // A malformed table becomes an ordinary reason, so one bad DLL is reported like any other
        // unusable one.
        return std::string(e.what());
    }
}

// The checks run from machine to subsystem and the first failure is the one reported, so a 32-bit
// DLL is refused for its machine, not for being a DLL.
std::optional<std::string> application_program_problem(const std::vector<unsigned char> &bytes)
{
    try {
        const pe_image image(bytes);
        if (image.machine() != pe_machine_amd64 || !image.is_pe32_plus()) {
            char machine[16];
            snprintf(machine, sizeof machine, "0x%04X", image.machine());
            // A 32-bit x86 program in PE32 format reads "(machine 0x014C, 32-bit x86, PE32)"; an
            // amd64 machine with a PE32 header gets only ", PE32".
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

// Sets either library or refusal. A candidate without a problem is usable, and exactly one usable
// candidate decides the choice, however many others have problems.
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
    // Must precede the list building, which would otherwise give a message with empty parentheses.
    if (candidates.empty()) {
        choice.refusal = std::string("there is no .dll at the top level") + ask;
        return choice;
    }
    // With none usable each candidate comes with its problem, so those
    // entries are set apart by semicolons.
    const char *const separator = usable.empty() ? "; " : ", ";
    std::string list;
    for (const library_candidate &c : candidates) {
        // Among several usable DLLs the unusable ones are no choice for the user: with a.dll and
        // b.dll usable and c.dll not, only the first two are listed.
        if (usable.size() > 1 && c.problem)
            continue;
        list += (list.empty() ? "" : separator) + shown_name(c.relative);
        if (c.problem)
            list += ": " + *c.problem;
    }
    // A single usable candidate has already returned, so the else branch means two or more.
    if (usable.empty())
        choice.refusal = "no top-level .dll exports run_code as a function (" + list + ")" + ask;
    else
        choice.refusal = "several top-level .dll files export run_code (" + list + ")" + ask;
    return choice;
}
