// Pack-time check that every DLL the application imports or delay-loads
// will be found when the launcher's child loads the application library,
// and the collection of the DLLs it lacks from folders the user names.
// Reading the files and listing the folders is the caller's; nothing is
// printed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct dependency_check_input {
    // Every carried file, relative to the application folder, '/' between
    // components; the DLLs among them are the ones whose names end in .dll.
    std::vector<std::string> files;
    std::string library; // the application library, one of files
    // DLLs the user knows the target machines have (--allow-missing NAME).
    std::vector<std::string> allowed_missing;
    // Reads one of files whole; throws pack_error naming it when it cannot.
    std::function<std::vector<unsigned char>(const std::string &relative)> read;

    // Folders searched in order for a DLL that no carried file provides
    // (--dll-path): the first copy of the importer's machine is collected.
    std::vector<std::string> dll_path;
    // Further folders that a refusal names when they hold a file of the
    // missing name (the MinGW runtime folders of this machine); asked for
    // once, and only when a DLL is missing.
    std::function<std::vector<std::string>()> other_folders;
    // The name of the file in folder that Windows takes for name (its rules
    // of case), or nothing. Never throws: an unreadable folder holds nothing.
    std::function<std::optional<std::string>(const std::string &folder, const std::string &name)> find_in_folder;
    // Reads a file of those folders whole (folder, '/', the name found);
    // throws pack_error naming it when it cannot.
    std::function<std::vector<unsigned char>(const std::string &path)> read_outside;
};

enum class dependency_severity { refusal, warning };

struct dependency_finding {
    dependency_severity severity;
    std::string importer; // relative path of the (first) importing file; empty for the allow list
    std::string library;  // the DLL name as the importer writes it (or as allowed)
    std::string message;  // one line naming both
    // A missing DLL is one finding whatever the number of its importers:
    // every importer, in the order found (importer is the first).
    std::vector<std::string> importers;
};

// A copy of a DLL found outside the folder, and why it was not taken.
struct passed_over_copy {
    std::string path;
    std::string reason; // "a 32-bit x86 DLL", "not a Windows DLL (...)"
};

// A DLL taken from a --dll-path folder, carried beside the library.
struct collected_dll {
    std::string relative; // where it goes in the folder, '/' between components
    std::string source;   // the file it is read from
    std::string folder;   // the --dll-path folder that holds it
    std::vector<passed_over_copy> passed_over; // copies of earlier folders that do not fit
};

struct dependency_report {
    // Importers in the order they were read (the library first), each one's
    // names in table order, then the notes on the allow list.
    std::vector<dependency_finding> findings;
    // In the order they were needed.
    std::vector<collected_dll> collected;
    size_t files_read = 0;
    bool refused() const;
};

// Throws only what input.read and input.read_outside throw.
dependency_report check_dependencies(const dependency_check_input &input);
