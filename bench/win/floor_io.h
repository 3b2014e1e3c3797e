// Small helpers shared by the floor programs: whole-file reads into memory
// (done before the measured span) and the one way they give up.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <string>
#include <vector>

[[noreturn]] static inline void floor_fail(const char *program, const char *what, DWORD error)
{
    fprintf(stderr, "%s: %s (error %lu)\n", program, what, (unsigned long)error);
    exit(1);
}

// The file's bytes; the program ends on any failure.
static inline std::vector<unsigned char> read_whole_file(const char *program, const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        floor_fail(program, "cannot open an input file", GetLastError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        floor_fail(program, "cannot size an input file", GetLastError());
    std::vector<unsigned char> bytes((size_t)size.QuadPart);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD want = bytes.size() - done > (1u << 30) ? (1u << 30) : (DWORD)(bytes.size() - done);
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + done, want, &got, NULL) || got == 0)
            floor_fail(program, "cannot read an input file", GetLastError());
        done += got;
    }
    CloseHandle(file);
    return bytes;
}
