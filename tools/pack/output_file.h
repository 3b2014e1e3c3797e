// Files the packer leaves behind appear whole or not at all: each is
// written beside its final name and renamed into place. A temporary folder
// holds the intermediate files of a link. Both are removed on an error and
// on SIGINT, SIGTERM or SIGHUP.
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

// Runs a program (argv[0] looked up in PATH) with its output in log_path.
// Returns its exit status, or -1 when it could not be started or was killed.
int run_tool(const std::vector<std::string> &argv, const std::string &log_path);

// Installs the signal handlers that remove what the run has half made.
void install_cleanup_handlers();
