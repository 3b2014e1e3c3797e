// Helpers for the pack-time check tests: a scratch folder that goes away
// with the test, the MinGW-built fixture DLLs, and whole-file reads.
#pragma once

#include <string>
#include <vector>

class scratch_folder {
public:
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A fixture DLL built by tests/pack_checks/dlls, read whole.
std::vector<unsigned char> fixture_dll(const std::string &file_name);

std::vector<unsigned char> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes);
// What the checks under test warned, for the tests that look.
std::vector<std::string> &warnings_seen();
