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

struct listed_file {
    uint64_t size;
    std::wstring name;
};

// The list of the floors that take files: one "SIZE<tab>NAME" line per file
// (UTF-8, '\' between components), in the payload's order.
static inline std::vector<listed_file> read_list(const char *program, const wchar_t *path)
{
    std::vector<unsigned char> bytes = read_whole_file(program, path);
    std::vector<listed_file> files;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != '\n')
            end++;
        std::string line(bytes.begin() + (ptrdiff_t)at, bytes.begin() + (ptrdiff_t)end);
        at = end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size())
            floor_fail(program, "a list line is not SIZE<tab>NAME", 0);
        listed_file file;
        file.size = strtoull(line.c_str(), NULL, 10);
        std::string name = line.substr(tab + 1);
        int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), (int)name.size(), NULL, 0);
        if (units <= 0)
            floor_fail(program, "a name in the list is not UTF-8", GetLastError());
        file.name.resize((size_t)units);
        MultiByteToWideChar(CP_UTF8, 0, name.data(), (int)name.size(), &file.name[0], units);
        files.push_back(file);
    }
    return files;
}
