// Files the packer leaves behind appear whole or not at all: each is
// written beside its final name and renamed into place, and removed on an
// error and when the packer is stopped (the host seam, host_files.h, does
// both and installs the handlers: install_cleanup_handlers).
#pragma once

#include <string>
#include <vector>

#include "tools/pack/host/host_files.h"

// Writes bytes to path by way of a sibling temporary file.
void write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes, bool executable);

// Writes the pieces (output_piece: bytes that lie elsewhere, written without
// a copy) one after the other to path the same way.
void write_pieces_atomically(const std::string &path, const std::vector<output_piece> &pieces, bool executable);
