// Reading an application folder into the ordered list of files that the
// payload carries, in the order of entry_order.h. Refuses what a Windows target folder cannot hold; the
// library's own checks (PE format, run_code) are pe_image's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/pack/folder/excludes.h"
#include "tools/pack/host/host_files.h"

struct pack_entry {
    std::string root;     // the application folder
    std::string relative; // host name relative to the folder, '/' between components
    std::u16string name;  // the payload name: UTF-16, '\' between components
    uint64_t size = 0;
    file_identity identity; // so that the output is never one of the inputs
};

struct scan_rules {
    // The application library relative to app_dir ('/' or '\' between
    // components); without it the only top-level DLL whose run_code is a
    // function is taken.
    std::optional<std::string> library;
    // The program that runs as the launcher's child, in the same form;
    // never together with library.
    std::optional<std::string> program;
    exclude_list excludes; // --exclude: files and folders left out
};

// What the payload's first entry is: the library whose run_code the child
// calls, or the program that is the child.
enum class application_kind { library, program };

struct application_folder {
    std::vector<pack_entry> entries; // the first entry is the application
    application_kind kind = application_kind::library;
};

// Scans app_dir and returns its files, the application first: the library
// or program that rules name, or else the only top-level DLL whose
// run_code is a function, or else, when no top-level DLL has one, the only
// top-level .exe that is a 64-bit Windows program. Files that rules
// exclude are left out silently; launchers that this packer made are left
// out with a warning. Throws pack_error on the first refusal and prints
// warnings for empty folders and long names.
application_folder scan_app_folder(const std::string &app_dir, const scan_rules &rules);
std::vector<pack_entry> scan_app_folder(const std::string &app_dir,
                                        const std::optional<std::string> &library);

// Opens an entry's file for reading, one component at a time below its
// root (so that names longer than the host's path limit still open); a
// link in the last component is followed, and the file must be the one the
// scan looked at (its identity). Throws pack_error.
std::FILE *open_entry(const pack_entry &entry);
std::vector<unsigned char> read_entry(const pack_entry &entry);

// Why one name component cannot be a Windows file name, or nothing when it can.
std::optional<std::string> component_problem(const std::string &component);

// Why the launcher refuses a payload name (components between backslashes,
// payload_name_problem of payload/format.h), or nothing when it takes it.
std::optional<std::string> payload_name_refusal(const std::u16string &name);

// The name as shown in messages: quoted, with bytes that are not printable
// ASCII or valid UTF-8 written as \xNN.
std::string shown_name(const std::string &name);
