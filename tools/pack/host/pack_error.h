// The packer's one error type: every refusal and every failed step throws
// it where it is met, and main() turns it into a single line on standard
// error and a non-zero exit.
#pragma once

#include <stdexcept>
#include <string>

struct pack_error : std::runtime_error {
    explicit pack_error(const std::string &message) : std::runtime_error(message) {}
};

// Warnings go to standard error at once, one line each; they never stop a run.
void pack_warning(const std::string &message);
