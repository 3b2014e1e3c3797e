// Whole-or-nothing outputs over the host seam's writes, which put each file
// beside its final name and rename it into place.
#include "tools/pack/host/output_file.h"

void write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes, bool executable)
{
    write_file_replacing(path, bytes, executable);
}

void write_pieces_atomically(const std::string &path, const std::vector<output_piece> &pieces, bool executable)
{
    write_pieces_replacing(path, pieces, executable);
}
