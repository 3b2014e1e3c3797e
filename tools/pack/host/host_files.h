// Every call the packer makes to its host system: reading and writing files
// so that it never destroys what it reads, walking the application folder,
// the terminal and the stop signals. One seam, implemented for POSIX
// (host_files_posix.cpp) and for Windows (host_files_win32.cpp); paths are
// UTF-8 on both. Every error names its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// The packer's own executable, which no output may replace: its path as
// the system gives it (/proc/self/exe, GetModuleFileNameW), or "" when the
// system does not say.
std::string own_executable_path();

struct input_file {
    std::string shown; // how messages name it, e.g. its path relative to the folder
    file_identity identity;
};

// Refuses an output path that names one of the inputs or the packer's own
// executable (by identity: another name, a hard link or a link to it count
// too), or an existing file that is not a regular file (directory, device,
// FIFO, socket, or a symbolic link, which a rename would replace rather
// than write through).
void check_output_path(const std::string &output, const std::vector<input_file> &inputs);
// The kind half of that check: throws unless path is absent or a regular
// file. The writers below ask it again right before their rename.
void refuse_unless_replaceable(const std::string &path);

// Writes bytes to a fresh file beside path and renames it over path, so
// that path holds the old content or the new, never a part. Checks again
// right before the rename that path is a regular file or absent.
void write_file_replacing(const std::string &path, const std::vector<unsigned char> &bytes, bool executable);

// Bytes that lie elsewhere, written without a copy.
struct output_piece {
    const unsigned char *data;
    size_t size;
};
// The same for pieces written one after the other.
void write_pieces_replacing(const std::string &path, const std::vector<output_piece> &pieces, bool executable);

// Until the rename, the fresh file is listed for removal by the handlers
// this installs: SIGINT, SIGTERM and SIGHUP on POSIX, the console's control
// events on Windows.
void install_cleanup_handlers();

// The folder walk. relative names a place below root with '/' between
// components ("" for root itself); each component is opened in turn and a
// link among the folders on the way is never followed, so that a name
// longer than the host's path limit still opens and a link swapped in for a
// folder does not lead outside root.

// The names in a folder (without "." and ".."), in the order the system
// gives them. Throws pack_error "cannot read folder ...".
std::vector<std::string> folder_names(const std::string &root, const std::string &relative);

// What a link in the last component leads to.
enum class link_end { none, loops, dangling, unreadable };
struct entry_look {
    file_status own;              // the entry itself, a link not followed
    file_status target;           // what it leads to; own when it is no link
    link_end link = link_end::none;
    std::string problem;          // why the entry or its link could not be read
    // Whether the file may lie elsewhere than its name says, so that
    // where_link_leads must tell: a link on POSIX; any file on Windows, where
    // a link that the host does not mark as one (Wine shows a Unix link as
    // the file it leads to) still leads elsewhere.
    bool may_lead_elsewhere = false;
};
entry_look look_at_entry(const std::string &root, const std::string &relative);

// Where the link at root/relative leads with every link on its way followed
// (realpath on POSIX, the final path of the opened file on Windows), and
// whether that lies inside root, itself resolved: a root that is a link is
// the folder the user named, and a link through it to a file below it stays
// inside.
struct link_destination {
    std::string path;    // as the host names it; empty when it could not be resolved
    bool inside = false;
    std::string problem; // why it could not be resolved
};
link_destination where_link_leads(const std::string &root, const std::string &relative);

// Opens root/relative for reading (a link in the last component is
// followed) and checks that it is the file of the given identity, the one
// the walk looked at: a link swapped meanwhile for one that leads elsewhere
// is refused. Throws pack_error "cannot open ...".
std::FILE *open_entry_stream(const std::string &root, const std::string &relative, const file_identity &expected);

// Whether standard error is a terminal that can take the progress line
// (on Windows this also turns on its escape sequences).
bool error_stream_is_terminal();

// The PATH variable's folders, in its order, as UTF-8 (empty entries left out).
std::vector<std::string> path_variable_folders();

// A UTF-16 unit beyond ASCII (no surrogate) mapped to upper case by the
// host's Unicode tables, for comparing names the way Windows does.
char16_t host_upcase_unit(char16_t unit);

// Calls tick on a thread of its own, at once and then every period_ms,
// until stop(), which waits for the thread: tick is not running once it
// returns. A thread of the system's own kind (the Windows packer's C++
// runtime has no std::thread).
class periodic_task {
public:
    periodic_task() = default;
    ~periodic_task() { stop(); }
    periodic_task(const periodic_task &) = delete;
    periodic_task &operator=(const periodic_task &) = delete;
    void start(std::function<void()> tick, unsigned period_ms);
    void stop();
    bool running() const { return state_ != nullptr; }

    struct state;

private:
    state *state_ = nullptr;
};
