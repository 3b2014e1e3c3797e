// floor_digest.exe LIST FOLDER CONTENT: the floor of a warm cached start,
// beside its two process starts. LIST is the payload's "SIZE<tab>NAME"
// lines and FOLDER a cached folder that holds those files. Timed: every
// file opened, read in 1 MiB pieces and digested with XXH64 (what the
// launcher's proof does for each entry, from the page cache after the
// first read); then, timed apart, XXH64 alone over CONTENT in memory, the
// digest's own throughput.
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

#include "bench/win/floor_io.h"
#include "bench/win/stamps.h"
#include "payload/entry_digests.h"

#define READ_PIECE_BYTES (1u << 20) // the proof's read buffer

static const char program[] = "floor_digest";

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: floor_digest LIST FOLDER CONTENT\n");
        return 2;
    }
    bench_stamps *stamps = open_bench_stamps();
    std::vector<listed_file> files = read_list(program, argv[1]);
    std::wstring folder = argv[2];
    std::vector<unsigned char> content = read_whole_file(program, argv[3]);
    std::vector<unsigned char> buffer(READ_PIECE_BYTES);
    XXH64_state_s *state = ZSTD_XXH64_createState();
    if (state == NULL)
        floor_fail(program, "no memory for the digest", 0);

    int64_t start = bench_now();
    uint64_t read_total = 0, sink = 0;
    for (const listed_file &f : files) {
        HANDLE file = CreateFileW((folder + L"\\" + f.name).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (file == INVALID_HANDLE_VALUE)
            floor_fail(program, "cannot open a file of the cached folder", GetLastError());
        ZSTD_XXH64_reset(state, 0);
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(file, buffer.data(), READ_PIECE_BYTES, &got, NULL))
                floor_fail(program, "cannot read a file", GetLastError());
            if (got == 0)
                break;
            ZSTD_XXH64_update(state, buffer.data(), got);
            read_total += got;
        }
        sink ^= ZSTD_XXH64_digest(state);
        CloseHandle(file);
    }
    int64_t read_at = bench_now();
    sink ^= ZSTD_XXH64(content.data(), content.size(), 0);
    int64_t end = bench_now();
    ZSTD_XXH64_freeState(state);
    if (read_total != content.size())
        floor_fail(program, "the cached folder's files do not add up to the content", 0);

    if (stamps != NULL) {
        stamps->floor_ticks[0] = read_at - start;
        stamps->floor_ticks[1] = end - read_at;
        stamps->floor_bytes = read_total;
        // Keeps the digests from being optimised away.
        stamps->floor_decoder_bytes = sink & 1;
        stamps->floor_memory = bench_memory_of(GetCurrentProcess());
    }
    return 0;
}
