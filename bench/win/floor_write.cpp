// floor_write.exe LIST CONTENT: the writing floor. LIST holds one
// "SIZE<tab>NAME" line per file (UTF-8, '\' between components), CONTENT the
// files' bytes back to back in the same order. Both are read into memory
// first; then, timed, the files are written into a fresh folder of the
// temporary folder the way the launcher writes them (each directory made
// once, each file created with the same flags and written from memory in
// pieces of at most 32,768 bytes), and, timed apart, deleted again: every file
// by name, every directory deepest first.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/win/floor_io.h"
#include "bench/win/stamps.h"

#define WRITE_PIECE_BYTES 32768 // the launcher's write buffer
#define FOLDER_UNITS 4096

static const char program[] = "floor_write";

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor_write LIST CONTENT\n");
        return 2;
    }
    bench_stamps *stamps = open_bench_stamps();
    std::vector<listed_file> files = read_list(program, argv[1]);
    std::vector<unsigned char> content = read_whole_file(program, argv[2]);
    uint64_t total = 0;
    for (const listed_file &f : files)
        total += f.size;
    if (total != content.size())
        floor_fail(program, "the list's sizes do not add up to the content", 0);

    wchar_t temp[FOLDER_UNITS];
    DWORD length = GetTempPathW(FOLDER_UNITS, temp);
    if (length == 0 || length >= FOLDER_UNITS)
        floor_fail(program, "no temporary folder", GetLastError());
    std::wstring root = std::wstring(temp) + L"floor_write_" + std::to_wstring(GetCurrentProcessId());

    int64_t start = bench_now();
    if (!CreateDirectoryW(root.c_str(), NULL))
        floor_fail(program, "cannot make the fresh folder", GetLastError());
    std::vector<std::wstring> made; // relative directories, parents before children
    uint64_t written_total = 0;
    const unsigned char *next = content.data();
    for (const listed_file &f : files) {
        for (size_t cut = f.name.find(L'\\'); cut != std::wstring::npos; cut = f.name.find(L'\\', cut + 1)) {
            std::wstring directory = f.name.substr(0, cut);
            if (std::find(made.begin(), made.end(), directory) != made.end())
                continue;
            if (!CreateDirectoryW((root + L"\\" + directory).c_str(), NULL))
                floor_fail(program, "cannot make a directory", GetLastError());
            made.push_back(directory);
        }
        std::wstring path = root + L"\\" + f.name;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
        if (file == INVALID_HANDLE_VALUE)
            floor_fail(program, "cannot create a file", GetLastError());
        for (uint64_t remaining = f.size; remaining != 0;) {
            DWORD piece = remaining < WRITE_PIECE_BYTES ? (DWORD)remaining : WRITE_PIECE_BYTES;
            DWORD written = 0;
            if (!WriteFile(file, next, piece, &written, NULL) || written != piece)
                floor_fail(program, "cannot write a file", GetLastError());
            next += piece;
            remaining -= piece;
            written_total += written;
        }
        CloseHandle(file);
    }
    int64_t written_at = bench_now();

    for (const listed_file &f : files)
        if (!DeleteFileW((root + L"\\" + f.name).c_str()))
            floor_fail(program, "cannot delete a file", GetLastError());
    for (size_t i = made.size(); i > 0; i--)
        if (!RemoveDirectoryW((root + L"\\" + made[i - 1]).c_str()))
            floor_fail(program, "cannot remove a directory", GetLastError());
    if (!RemoveDirectoryW(root.c_str()))
        floor_fail(program, "cannot remove the fresh folder", GetLastError());
    int64_t end = bench_now();

    if (stamps != NULL) {
        stamps->floor_ticks[0] = written_at - start;
        stamps->floor_ticks[1] = end - written_at;
        stamps->floor_bytes = written_total;
        stamps->floor_memory = bench_memory_of(GetCurrentProcess());
    }
    return 0;
}
