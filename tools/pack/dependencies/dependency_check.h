// Pack-time check that every DLL the application imports or delay-loads
// will be found when the launcher's child loads the application library.
// Reading the files is the caller's; nothing is printed.
#pragma once

#include <functional>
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
};

enum class dependency_severity { refusal, warning };

struct dependency_finding {
    dependency_severity severity;
    std::string importer; // relative path of the importing file; empty for the allow list
    std::string library;  // the DLL name as the importer writes it (or as allowed)
    std::string message;  // one line naming both
};

struct dependency_report {
    // Importers in the order they were read (the library first), each one's
    // names in table order, then the notes on the allow list.
    std::vector<dependency_finding> findings;
    size_t files_read = 0;
    bool refused() const;
};

// Throws only what input.read throws.
dependency_report check_dependencies(const dependency_check_input &input);
