// What a program that the launcher starts as its child says of how it
// runs: the subsystem of its optional header and the execution level that
// its manifest resource requests. Read with the packer's PE and resource
// readers; the launcher takes both when the options do not give them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/pack/image/manifest_level.h"

struct program_run_settings {
    uint16_t subsystem = 0;
    bool has_manifest = false;           // RT_MANIFEST with the id Windows reads for a process
    std::optional<execution_level> level; // nothing: no manifest, or one that requests no level
};

// Throws pe_format_error when bytes hold no PE image, and image_error when
// its resource tree is damaged on the way to the manifest or the manifest
// requests a level that Windows does not know (Windows refuses to start
// such a program).
program_run_settings read_program_run_settings(const std::vector<unsigned char> &bytes);
