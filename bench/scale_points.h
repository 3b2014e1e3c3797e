// The benchmark's scale points: application trees of a given size or file
// count laid out from the corpus, the same bytes for the same corpus
// whatever order the file system lists it in. Host-side only.
#pragma once

#include <cstdint>
#include <filesystem>

// `total` bytes: the corpus's non-empty files whole, in byte order of their
// names, the last one cut to make the total exact; past the corpus's end the
// files come again under again-N/ (a repeat lies further back than any
// window the decoder keeps, so it is not a cheap match).
void lay_out_size(uint64_t total, const std::filesystem::path &corpus, const std::filesystem::path &dir);

// `count` files of at most 4 KiB each: the heads of the corpus's files in
// name order, again and again, a hundred to a folder, so that the per-file
// work and not the bytes dominates.
void lay_out_files(uint64_t count, const std::filesystem::path &corpus, const std::filesystem::path &dir);
