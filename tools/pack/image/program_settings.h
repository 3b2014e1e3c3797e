// What a program that the launcher starts as its child says of how it
// runs: the subsystem of its optional header and the execution level that
// its manifest resource requests. Read with the packer's PE and resource
// readers; the launcher takes both when the options do not give them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/pack/image/manifest_level.h"

// Where the manifest that Windows reads for the process comes from: the
// program's resource (RT_MANIFEST with the id it reads for a process) or,
// only when it has none, the file NAME.exe.manifest beside it.
enum class manifest_source { none, resource, file };

struct program_run_settings {
    uint16_t subsystem = 0;
    manifest_source manifest = manifest_source::none;
    std::optional<execution_level> level; // nothing: no manifest, or one that requests no level
};

// The settings of the program in bytes; manifest_file is the content of
// the manifest file beside it, when the folder carries one. Throws
// pe_format_error when bytes hold no PE image, and image_error when its
// resource tree is damaged on the way to the manifest or the manifest
// requests a level that Windows does not know (Windows refuses to start
// such a program).
program_run_settings read_program_run_settings(const std::vector<unsigned char> &bytes,
                                               const std::optional<std::vector<unsigned char>> &manifest_file);
