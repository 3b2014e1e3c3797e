// The folders outside the application that the dependency check looks in:
// the --dll-path folders, whose DLLs it collects, and this machine's MinGW
// runtime folders, which a refusal names when they hold the missing DLL.
// Everything goes through the host seam (host_files.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// The folder as the messages and the lookups name it: without a trailing
// separator (but "/" and "C:\" stay whole).
std::string folder_path(const std::string &folder);

// Where MinGW-w64 keeps its runtime DLLs on this machine, the folders that
// exist: GCC's library folders and the CRT's (/usr/lib/gcc/TRIPLE/VERSION,
// /usr/TRIPLE/lib and /usr/TRIPLE/bin for both x86 triples, as Debian and
// Fedora lay them out, under /usr and /usr/local), then every folder on
// PATH (where an MSYS2 or a standalone MinGW keeps them on Windows).
std::vector<std::string> mingw_runtime_folders();

// The names in folders, each folder listed once and kept, looked up the way
// Windows compares names.
class folder_listings {
public:
    // The name in folder that Windows takes for name, or nothing (also when
    // the folder cannot be read).
    std::optional<std::string> find(const std::string &folder, const std::string &name);
    // Every folder listed so far, in the order first asked.
    const std::vector<std::string> &listed() const { return order_; }

private:
    std::map<std::string, std::map<std::u16string, std::string>> names_;
    std::vector<std::string> order_;
};
