// A reference reading of the payload block, written from the format's rules
// and kept apart from the launcher's reader: which entries the parent's walk
// reaches, in which order, and how it ends, and what the child finds first.
// The fuzz targets hold the launcher to it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#define MODEL_PATH_UNITS 4096

struct model_entry {
    uint32_t flags;
    uint64_t size;
    std::wstring path; // target directory, backslash, name
};

enum model_end {
    MODEL_RETURNS,      // parent: every entry written, then the stream's end checked
    MODEL_HANDS_OVER,   // child: the first entry goes to the application library
    MODEL_HEADER_ERROR, // "Error, couldn't find attached data header." (also an index without entries)
    MODEL_ABNORMAL_END, // the target directory leaves no room for the backslash
    MODEL_PATH_TOO_LONG, // an entry's full path does not fit: the open failure for a name too long
};

struct model_walk {
    bool header_accepted = false;
    bool index_empty = false;
    uint64_t stream_offset = 0; // from the block's start
    uint64_t stream_length = 0;
    // Parent: the entries whose files the walk opens and fills before `end`.
    // Child: the first entry when it hands over.
    std::vector<model_entry> entries;
    model_end end = MODEL_HEADER_ERROR;
    // MODEL_PATH_TOO_LONG: the whole path that did not fit.
    std::wstring too_long_path;
};

model_walk model_payload_walk(const unsigned char *block, uint64_t block_size, const std::wstring &target_directory,
                              bool child_role);

const char *model_end_name(model_end end);
