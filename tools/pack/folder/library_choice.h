// Which file of an application folder is the application library: the one
// named by the user, or else the only top-level DLL that the launcher can
// hand off to (a 64-bit x86 DLL whose run_code is a function).
#pragma once

#include <optional>
#include <string>
#include <vector>

// Why bytes cannot serve as the application library (not a 64-bit x86
// Windows DLL, no run_code, or a run_code that is data or a forwarder, which
// the launcher would call into and crash), or nothing when they can.
std::optional<std::string> application_entry_problem(const std::vector<unsigned char> &bytes);

// Why bytes cannot serve as the program that the launcher starts as its
// child (not a PE image, not 64-bit x86 PE32+, a DLL, not marked as an
// executable image, or a subsystem other than Windows GUI or console,
// which CreateProcessW does not start), or nothing when they can.
std::optional<std::string> application_program_problem(const std::vector<unsigned char> &bytes);

struct library_candidate {
    std::string relative;                // top-level file name, as the folder has it
    std::optional<std::string> problem;  // application_entry_problem of its bytes
};

struct library_choice {
    std::optional<std::string> library; // the chosen candidate's relative name
    std::string refusal;                // why none was chosen, when none was
};

// Picks the only candidate without a problem. With none or several, the
// refusal names every candidate (with its problem) and asks for --library;
// it reads as a clause after "application folder 'X': ".
library_choice choose_application_library(const std::vector<library_candidate> &candidates);
