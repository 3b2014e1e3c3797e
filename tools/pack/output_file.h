// Files the packer leaves behind appear whole or not at all: each is
// written beside its final name and renamed into place, and removed on an
// error and when the packer is stopped (host_files.h). A temporary folder
// holds the intermediate files of a link.
#pragma once

#include <string>
#include <vector>

class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Writes bytes to path by way of a sibling temporary file.
void write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes, bool executable);
// Copies the file at from to path the same way.
void copy_file_atomically(const std::string &from, const std::string &path, bool executable);

#include "host_files.h" // run_tool, install_cleanup_handlers
