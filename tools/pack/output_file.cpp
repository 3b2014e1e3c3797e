// Whole-or-nothing outputs: a sibling written and renamed, removed by a
// signal handler when the packer is stopped half way.
#include "output_file.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pack_error.h"

namespace {

// What a signal handler removes: fixed buffers, so that the handler needs
// no allocation. Slots are claimed and released by the main thread only.
constexpr int cleanup_slots = 4;
constexpr size_t cleanup_path_bytes = 4096;
char cleanup_files[cleanup_slots][cleanup_path_bytes];
volatile sig_atomic_t cleanup_used_files[cleanup_slots];

int claim(char (*paths)[cleanup_path_bytes], volatile sig_atomic_t *used, const std::string &path)
{
    if (path.size() >= cleanup_path_bytes)
        return -1;
    for (int i = 0; i < cleanup_slots; i++)
        if (!used[i]) {
            memcpy(paths[i], path.c_str(), path.size() + 1);
            used[i] = 1;
            return i;
        }
    return -1;
}

void release(volatile sig_atomic_t *used, int slot)
{
    if (slot >= 0)
        used[slot] = 0;
}

extern "C" void on_fatal_signal(int signal_number)
{
    for (int i = 0; i < cleanup_slots; i++) {
        if (cleanup_used_files[i])
            unlink(cleanup_files[i]);
    }
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

mode_t file_mode(bool executable)
{
    mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

// Opens a fresh sibling of path for writing; returns its descriptor.
int open_sibling(const std::string &path, std::string &temp_path, int &slot)
{
    temp_path = path + ".partial-XXXXXX";
    std::vector<char> name(temp_path.begin(), temp_path.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw pack_error("cannot write '" + path + "': " + strerror(errno));
    temp_path = name.data();
    slot = claim(cleanup_files, cleanup_used_files, temp_path);
    return fd;
}

void finish_sibling(int fd, const std::string &temp_path, const std::string &path, bool executable, int slot,
                    bool ok, const std::string &problem)
{
    if (ok && fchmod(fd, file_mode(executable)) != 0)
        ok = false;
    if (close(fd) != 0 && ok)
        ok = false;
    // The rename goes over whatever is at path: once more right before it,
    // only a regular file may be there (a device node or a link put there
    // meanwhile is never replaced).
    std::string refusal;
    struct stat target;
    if (ok && lstat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        refusal = "refusing to write '" + path + "': it is no longer a regular file";
    if (ok && refusal.empty() && rename(temp_path.c_str(), path.c_str()) != 0)
        ok = false;
    int saved = errno;
    if (!ok || !refusal.empty())
        unlink(temp_path.c_str());
    release(cleanup_used_files, slot);
    if (!refusal.empty())
        throw pack_error(refusal);
    if (!ok)
        throw pack_error("cannot write '" + path + "': " + (problem.empty() ? strerror(saved) : problem));
}

bool write_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

} // namespace

void write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes, bool executable)
{
    std::string temp_path;
    int slot = -1;
    int fd = open_sibling(path, temp_path, slot);
    bool ok = write_all(fd, bytes.data(), bytes.size());
    finish_sibling(fd, temp_path, path, executable, slot, ok, "");
}

void write_pieces_atomically(const std::string &path, const std::vector<output_piece> &pieces, bool executable)
{
    std::string temp_path;
    int slot = -1;
    int fd = open_sibling(path, temp_path, slot);
    bool ok = true;
    for (const output_piece &piece : pieces)
        ok = ok && write_all(fd, piece.data, piece.size);
    finish_sibling(fd, temp_path, path, executable, slot, ok, "");
}

void install_cleanup_handlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}
