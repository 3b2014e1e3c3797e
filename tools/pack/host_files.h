// The packer's reading and writing of host files, so that it never destroys
// what it reads: one seam, with a POSIX implementation (host_files_posix.cpp)
// that a Windows one can stand beside. Every error names its file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What makes two names one file: device and inode on POSIX, volume serial
// number and file index on Windows.
struct file_identity {
    uint64_t volume = 0, file = 0;
    bool operator==(const file_identity &o) const { return volume == o.volume && file == o.file; }
    bool operator!=(const file_identity &o) const { return !(*this == o); }
};

enum class file_kind { missing, regular, directory, symbolic_link, fifo, character_device, block_device, socket, other };

struct file_status {
    file_kind kind = file_kind::missing;
    file_identity identity; // for any kind but missing
    uint64_t size = 0;      // of a regular file
};

// "a directory", "a FIFO", ...: reads after "it is ".
const char *file_kind_text(file_kind kind);

// The status of path, of the link itself when follow_links is false. A
// path that does not exist gives file_kind::missing; any other failure
// throws.
file_status file_status_of(const std::string &path, bool follow_links);

// Reads the regular file at path (a link to one is followed) whole, without
// blocking on a FIFO or a device and within a bound. Refuses
// anything else without opening it for long: a FIFO or device is never
// read, so nothing waits for a writer or reads without end. Refuses a file
// of more than max_bytes. what names the input in messages ("icon").
std::vector<unsigned char> read_regular_file(const std::string &path, uint64_t max_bytes, const std::string &what);

// An icon file is a few KiB to a few hundred; this bound stops a device or
// a mistaken large file long before memory runs out.
constexpr uint64_t icon_max_bytes = 4u << 20;

struct input_file {
    std::string shown; // how messages name it, e.g. its path relative to the folder
    file_identity identity;
};

// Refuses an output path that names one of the inputs (by identity: another
// name, a hard link or a link to it count too), or an existing file that is
// not a regular file (directory, device, FIFO, socket, or a symbolic link,
// which a rename would replace rather than write through).
void check_output_path(const std::string &output, const std::vector<input_file> &inputs);

// Writes bytes to a fresh file beside path and renames it over path, so
// that path holds the old content or the new, never a part. Checks again
// right before the rename that path is a regular file or absent.
void write_file_replacing(const std::string &path, const std::vector<unsigned char> &bytes, bool executable);
