// What the packer leaves out of an application folder by the user's word:
// the files matched by the --exclude globs. (Launchers that this packer
// made are left out too, by the scan: image/pe_writer.h tells them.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// --exclude GLOB, matched case-sensitively against host names:
//   *      any run of characters within one name ("/" never matches)
//   ?      one character within a name
//   [...]  one character of the set: a-z ranges, [!...] or [^...] negates,
//          a "]" right after the "[" is a member; no "/" ever
//   **     any run of characters across folders; "**/" also matches no
//          folder at all ("**/x.log" matches "x.log" and "a/b/x.log")
// A glob without "/" or "**" is matched against every name on the path
// (".git", "Thumbs.db", "*.pdb"); any other against the path from the
// folder's top, and against each folder on the way there ("docs/*.md",
// "build/**", "data/cache", "**.log"). A leading "/" only makes a glob of one name a path from
// the top; a trailing "/" matches folders only. "\" counts as "/", since no
// Windows name holds one. There are no escapes: "[*]" matches a "*".
class exclude_list {
public:
    // Adds one glob; returns why it is refused (reads after
    // "--exclude 'GLOB': "), or nothing.
    std::optional<std::string> add(const std::string &glob);

    // The first glob, as given, that leaves out the file at relative ('/'
    // between components), or nothing when the file is packed.
    std::optional<std::string> excluding(const std::string &relative) const;

    bool empty() const { return patterns_.empty(); }

private:
    struct pattern {
        std::string given;
        std::u32string glob;
        bool whole_path = false;   // matched against paths from the top
        bool folders_only = false; // a trailing "/"
    };
    std::vector<pattern> patterns_;
};
