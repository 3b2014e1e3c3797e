// Helpers for the packer's host tests: running the packer (or any program)
// with its standard output and error kept apart, scratch folders, and the
// fixture libraries built with MinGW for these tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct run_result {
    int status = -1; // exit code, or -1 when killed
    std::string out, err;
};

struct run_options {
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    bool stderr_on_terminal = false; // run under a pseudo-terminal (stderr and stdout both go to it)
};

run_result run_program(const std::vector<std::string> &argv, const run_options &options = {});
// The packer under test.
run_result pack(const std::vector<std::string> &args, const run_options &options = {});

class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content); // makes the folders above it
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// Fixture libraries (see CMakeLists.txt).
std::string fixture(const std::string &name);
// An application folder with the good fixture library as app.dll.
void make_app(const std::string &dir);
// A small valid .ico file.
std::string tiny_icon();

std::string kit_dir();
std::string source_dir();
