// POSIX implementation of the host file seam: lstat/stat for kinds and
// identities, open with O_NONBLOCK and fstat for reads, mkstemp beside the
// target and rename for writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app_folder.h"
#include "host_files.h"
#include "pack_error.h"

namespace {

// A symbolic link comes out only for a mode from lstat; stat reports what the link leads to.
file_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return file_kind::regular;
    if (S_ISDIR(mode))
        return file_kind::directory;
    if (S_ISLNK(mode))
        return file_kind::symbolic_link;
    if (S_ISFIFO(mode))
        return file_kind::fifo;
    if (S_ISCHR(mode))
        return file_kind::character_device;
    if (S_ISBLK(mode))
        return file_kind::block_device;
    if (S_ISSOCK(mode))
        return file_kind::socket;
    return file_kind::other;
}

file_status status_from(const struct stat &st)
{
    file_status s;
    s.kind = kind_of(st.st_mode);
    s.identity.volume = (uint64_t)st.st_dev;
    s.identity.file = (uint64_t)st.st_ino;
    s.size = s.kind == file_kind::regular ? (uint64_t)st.st_size : 0;
    return s;
}

// write() may take fewer bytes than asked, so this goes on from where it stopped and repeats a
// call that a signal interrupted. Empty data succeeds without a write.
bool write_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
// of 022 the result is 0755 or 0644.
mode_t file_mode(bool executable)
{
    const mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

} // namespace

// A dangling link is missing when followed and a symbolic link when not. Only ENOENT counts as
// missing, so a path that runs through a regular file (ENOTDIR) throws.
file_status file_status_of(const std::string &path, bool follow_links)
{
    struct stat st;
    if ((follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        if (errno == ENOENT)
            return file_status{};
        throw pack_error("cannot examine " + shown_name(path) + ": " + strerror(errno));
    }
    return status_from(st);
}

std::vector<unsigned char> read_regular_file(const std::string &path, uint64_t max_bytes, const std::string &what)
{
    const std::string named = what + " " + shown_name(path);
    // Looking before opening keeps a FIFO's or a device's open from ever
    // happening; O_NONBLOCK keeps one swapped in meanwhile from blocking,
    // and fstat then refuses it.
    file_status before = file_status_of(path, true);
    if (before.kind == file_kind::missing)
        throw pack_error("cannot read " + named + ": " + strerror(ENOENT));
    if (before.kind != file_kind::regular)
        throw pack_error("cannot read " + named + ": it is " + file_kind_text(before.kind) + ", not a regular file");
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw pack_error("cannot read " + named + ": " + strerror(errno));
    struct stat st;
    // Comparing identities also catches another regular file that took over the name between the
    // look and the open.
    if (fstat(fd, &st) != 0 || status_from(st).kind != file_kind::regular || status_from(st).identity != before.identity) {
        close(fd);
        throw pack_error("cannot read " + named + ": it changed while it was being opened");
    }
    const std::string too_large = "cannot read " + named + ": it is larger than " + std::to_string(max_bytes) + " bytes";
    if ((uint64_t)st.st_size > max_bytes) {
        close(fd);
        throw pack_error(too_large);
    }
    // Allocated only after the bound check, so a huge file is refused before it costs memory.
    std::vector<unsigned char> bytes((size_t)st.st_size);
    size_t have = 0;
    unsigned char probe;
    while (true) {
        // Read to the end, which may come later than the size said if the
        // file grows; one byte past the bound is enough to refuse.
        unsigned char *into = have < bytes.size() ? bytes.data() + have : &probe;
        const size_t room = have < bytes.size() ? bytes.size() - have : 1;
        const ssize_t n = read(fd, into, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may overwrite errno, so the read's error is kept first.
            const int saved = errno;
            close(fd);
            throw pack_error("cannot read " + named + ": " + strerror(saved));
        }
        if (n == 0)
            break;
        // Once the expected size is in, each read asks for one byte, which either finds the end or
        // shows growth. With a bound of 10, a file that grows from 8 to 11 bytes has its 9th and
        // 10th appended and is refused at the 11th.
        if (into == &probe) {
            if (have == max_bytes) {
                close(fd);
                throw pack_error(too_large);
            }
            bytes.push_back(probe);
        }
        have += (size_t)n;
    }
    close(fd);
    // A file that shrank ends early; this drops the unused zero bytes at the tail.
    bytes.resize(have);
    return bytes;
}

void write_file_replacing(const std::string &path, const std::vector<unsigned char> &bytes, bool executable)
{
    // Looks at the link itself, because rename() would replace the link and not its target. It
    // runs once before any work and again before the rename, as the path may change during the
    // write.
    auto refuse_unless_replaceable = [&] {
        const file_status target = file_status_of(path, false);
        if (target.kind != file_kind::missing && target.kind != file_kind::regular)
            throw pack_error("refusing to write " + shown_name(path) + ": it is " + file_kind_text(target.kind) +
                             "; the output may only replace a regular file");
    };
    refuse_unless_replaceable();

    // A sibling lies in the same directory, and rename() cannot move a file across file systems.
    std::string temp = path + ".partial-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        throw pack_error("cannot write " + shown_name(path) + ": " + strerror(errno));
    // mkstemp creates the file readable and writable by its owner only, hence the fchmod. fsync
    // comes before the rename, so that the final name does not lead to content that has yet to
    // reach the disk.
    bool ok = write_all(fd, bytes.data(), bytes.size()) && fchmod(fd, file_mode(executable)) == 0 && fsync(fd) == 0;
    int saved = errno;
    // A failed close can report a late write error, but it must not hide an earlier one.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    try {
        if (ok)
            refuse_unless_replaceable();
    } catch (...) {
        // The second check throws past the cleanup below, so the temporary file is removed here.
        unlink(temp.c_str());
        throw;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        throw pack_error("cannot write " + shown_name(path) + ": " + strerror(saved));
    }
}
