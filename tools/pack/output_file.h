// Files the packer leaves behind appear whole or not at all: each is
// written beside its final name and renamed into place, and removed on an
// error and on SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Writes bytes to path by way of a sibling temporary file.
void write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes, bool executable);

// Bytes that lie elsewhere, written without a copy.
struct output_piece {
    const unsigned char *data;
    size_t size;
};
// Writes the pieces one after the other to path the same way.
void write_pieces_atomically(const std::string &path, const std::vector<output_piece> &pieces, bool executable);

// Installs the signal handlers that remove what the run has half made.
void install_cleanup_handlers();
