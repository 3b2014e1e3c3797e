// The --dll-path folders' listings and the MinGW runtime folders, over the
// host seam's folder listing and file status.
#include "tools/pack/dependencies/dll_folders.h"

#include <algorithm>

#include "tools/pack/folder/name_case.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/host/pack_error.h"

namespace {

// A status query that fails counts as no folder, so one unreadable candidate is dropped and the
// search goes on.
bool is_folder(const std::string &path)
{
    try {
        return file_status_of(path, true).kind == file_kind::directory;
    } catch (const pack_error &) {
        return false;
    }
}

// An unreadable folder gives the same empty list as an empty one, so a lookup in it finds nothing
// instead of ending the check.
std::vector<std::string> names_in(const std::string &folder)
{
    try {
        return folder_names(folder, "");
    } catch (const pack_error &) {
        return {};
    }
}

} // namespace

std::string folder_path(const std::string &folder)
{
    std::string path = folder;
    // "dlls//" becomes "dlls". The three-character case keeps "C:\" because "C:" alone means the
    // current folder of that drive.
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') &&
           !(path.size() == 3 && path[1] == ':'))
        path.pop_back();
    return path;
}

std::vector<std::string> mingw_runtime_folders()
{
    std::vector<std::string> candidates;
    for (const char *prefix : {"/usr", "/usr/local"})
        for (const char *triple : {"x86_64-w64-mingw32", "i686-w64-mingw32"}) {
            const std::string gcc = std::string(prefix) + "/lib/gcc/" + triple;
            // Sorted, so that a refusal names them in the same order everywhere.
            std::vector<std::string> versions = names_in(gcc);
            // This is text order, not version order: "10" comes before "9".
            std::sort(versions.begin(), versions.end());
            for (const std::string &version : versions)
                candidates.push_back(gcc + "/" + version);
            const std::string root = std::string(prefix) + "/" + triple;
            for (const char *sub : {"/lib", "/bin", "/sys-root/mingw/bin"})
                candidates.push_back(root + sub);
        }
    for (const std::string &folder : path_variable_folders())
        candidates.push_back(folder_path(folder));
    std::vector<std::string> folders;
    // The fixed paths above were added unchecked; those absent here drop out, and the rest keep
    // their order.
    for (const std::string &c : candidates)
        if (is_folder(c))
            folders.push_back(c);
    return folders;
}

std::optional<std::string> folder_listings::find(const std::string &folder, const std::string &name)
{
    auto it = names_.find(folder);
    // A failed listing is kept too, as an empty map, and is not retried. The key is the folder's
    // exact text, so "dlls" and "dlls/" would be listed separately.
    if (it == names_.end()) {
        std::map<std::u16string, std::string> keys;
        // The value keeps the spelling on disk, which a case-sensitive host needs to open the
        // file. When two names share a key, emplace keeps the first listed.
        for (const std::string &n : names_in(folder))
            keys.emplace(windows_name_key(n), n);
        it = names_.emplace(folder, std::move(keys)).first;
        // The map sorts by path, so the order of asking is recorded separately.
        order_.push_back(folder);
    }
    auto found = it->second.find(windows_name_key(name));
    return found == it->second.end() ? std::nullopt : std::optional<std::string>(found->second);
}
