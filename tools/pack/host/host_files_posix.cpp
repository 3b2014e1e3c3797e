// POSIX implementation of the host seam: lstat/stat for kinds and
// identities, open with O_NONBLOCK and fstat for reads, mkstemp beside the
// target and rename for writes, openat below the folder root for the walk.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/host/pack_error.h"

namespace {

// The S_IS macros test the file type bits of the mode, so at most one of them matches and the
// order of the tests does not matter. A link shows up here only when the mode came from lstat or
// AT_SYMLINK_NOFOLLOW; after a plain stat it has the kind of what it leads to.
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

// Every status and identity in this implementation is made here, so identities taken by path and
// identities taken from an open descriptor compare directly.
file_status status_from(const struct stat &st)
{
    file_status s;
    s.kind = kind_of(st.st_mode);
    s.identity.volume = (uint64_t)st.st_dev;
    s.identity.file = (uint64_t)st.st_ino;
    // Only a regular file has a size here; st_size of a link or a folder is dropped, as callers
    // would take it for content.
    s.size = s.kind == file_kind::regular ? (uint64_t)st.st_size : 0;
    return s;
}

// Writes all of data or returns false with the error in errno. write may take fewer bytes than
// asked, so the loop moves on by what was taken: of 10 bytes with 6 taken, the next round writes
// the last 4.
bool write_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        // A signal that arrived before anything was written is no failure; the same bytes are
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// The mode that a newly created file would get under the user's umask: with umask 022 that is 0755
// for an executable and 0644 otherwise. It is needed because mkstemp creates its file as 0600.
mode_t file_mode(bool executable)
{
    // umask can only be read by setting it, so the second call puts the old value back. The mask
    // belongs to the whole process: a file created by another thread between the two calls would
    // get no mask.
    const mode_t mask = umask(0);
    umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

// The fresh files that a signal handler removes: fixed buffers, so that the
// handler needs no allocation. Slots are claimed and released by the main
// thread only.
constexpr int cleanup_slots = 4;
constexpr size_t cleanup_path_bytes = 4096;
char cleanup_files[cleanup_slots][cleanup_path_bytes];
volatile sig_atomic_t cleanup_used[cleanup_slots];

// Returns the slot that holds path, or -1 when the path does not fit with its NUL or no slot is
// free. The write goes on with -1 too; its file is then just not removed by a signal.
int claim_cleanup(const std::string &path)
{
    if (path.size() >= cleanup_path_bytes)
        return -1;
    for (int i = 0; i < cleanup_slots; i++)
        if (!cleanup_used[i]) {
            // The path must be complete before the flag is set, since a signal may arrive between
            // the two lines and the handler reads each slot whose flag is set.
            memcpy(cleanup_files[i], path.c_str(), path.size() + 1);
            cleanup_used[i] = 1;
            return i;
        }
    return -1;
}

void release_cleanup(int slot)
{
    if (slot >= 0)
        cleanup_used[slot] = 0;
}

// Runs in signal context, so it may call only async-signal-safe functions: unlink, signal and
// raise are, anything that allocates or locks is not.
extern "C" void on_fatal_signal(int signal_number)
{
    for (int i = 0; i < cleanup_slots; i++)
        if (cleanup_used[i])
            unlink(cleanup_files[i]);
    ::signal(signal_number, SIG_DFL);
    // With the default action back in place, the raised signal ends the process as that signal
    // would have, so a parent process sees the true cause of death.
    raise(signal_number);
}

// The folder at root/relative, opened one component at a time; relative ""
// is root. A link among the components fails with ELOOP or ENOTDIR.
int open_folder_below(const std::string &root, const std::string &relative)
{
    // The root is opened without O_NOFOLLOW, so a root that is itself a link is followed; the
    // components below it are not.
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (dir >= 0 && start < relative.size()) {
        // For "a/b" the first round opens "a" (start 0, end 1), the second "b" (start 2, end 3);
        // start is then 4, past the size of 3, and the loop ends.
        const size_t slash = relative.find('/', start);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        const std::string component = relative.substr(start, end - start);
        const int next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, but callers report why openat failed, so the value is carried
        // across it.
        const int saved = errno;
        close(dir);
        errno = saved;
        dir = next;
        start = end + 1;
    }
    return dir;
}

// Splits relative into its folder and its last component.
void split_last(const std::string &relative, std::string &folder, std::string &leaf)
{
    // "a/b/c" gives "a/b" and "c"; "c" alone gives "" and "c", and the empty folder means root to
    // open_folder_below.
    const size_t slash = relative.rfind('/');
    folder = slash == std::string::npos ? "" : relative.substr(0, slash);
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
}

} // namespace

std::vector<std::string> folder_names(const std::string &root, const std::string &relative)
{
    const std::string shown = shown_name(relative.empty() ? root : relative);
    const int fd = open_folder_below(root, relative);
    // On success the stream owns fd and closedir closes it; if fdopendir fails, fd is still ours
    // and is closed below.
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        const int saved = errno;
        if (fd >= 0)
            close(fd);
        throw pack_error("cannot read folder " + shown + ": " + strerror(saved));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before every call, because push_back may leave a value in it.
    errno = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
        errno = 0;
    }
    const int saved = errno;
    closedir(dir);
    // A listing that broke off is thrown away rather than returned, so a caller never takes part
    // of a folder for the whole.
    if (saved != 0)
        throw pack_error("cannot read folder " + shown + ": " + strerror(saved));
    return names;
}

// Does not throw for an entry that cannot be read: the reason goes into problem, and own stays
// file_kind::missing if even the entry itself could not be examined.
entry_look look_at_entry(const std::string &root, const std::string &relative)
{
    entry_look look;
    std::string folder, leaf;
    split_last(relative, folder, leaf);
    const int dir = open_folder_below(root, folder);
    if (dir < 0) {
        look.problem = strerror(errno);
        return look;
    }
    struct stat st;
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        look.problem = strerror(errno);
        close(dir);
        return look;
    }
    look.own = status_from(st);
    look.target = look.own;
    look.may_lead_elsewhere = look.own.kind == file_kind::symbolic_link;
    if (look.own.kind == file_kind::symbolic_link) {
        // The same name again with flags 0, which follows the link to its end. Only the kind and
        // identity of the target are taken; whether it lies inside root is for where_link_leads to
        // tell.
        if (fstatat(dir, leaf.c_str(), &st, 0) == 0) {
            look.target = status_from(st);
        } else {
            // For a link that leads nowhere, target must not keep the copy of own made above, or
            // it would look like a readable entry.
            look.target = file_status{};
            // ENOTDIR counts as dangling because a link to "file/x", where file is a regular file,
            // names nothing that exists.
            look.link = errno == ELOOP                       ? link_end::loops
                        : errno == ENOENT || errno == ENOTDIR ? link_end::dangling
                                                              : link_end::unreadable;
            look.problem = strerror(errno);
        }
    }
    close(dir);
    return look;
}

link_destination where_link_leads(const std::string &root, const std::string &relative)
{
    link_destination where;
    char *folder = realpath(root.c_str(), nullptr);
    if (!folder) {
        where.problem = strerror(errno);
        return where;
    }
    // The separator at the end keeps a sibling out: with "/app/" as the prefix, "/app2/x" does not
    // match, while "/app/x" does. A root of "/" already ends in one, and "//" would match no
    // resolved path.
    const std::string inside = std::string(folder) + (strcmp(folder, "/") == 0 ? "" : "/");
    free(folder);
    char *target = realpath((root + "/" + relative).c_str(), nullptr);
    if (!target) {
        where.problem = strerror(errno);
        return where;
    }
    where.path = target;
    free(target);
    where.inside = where.path.compare(0, inside.size(), inside) == 0;
    return where;
}

std::FILE *open_entry_stream(const std::string &root, const std::string &relative, const file_identity &expected)
{
    std::string folder, leaf;
    split_last(relative, folder, leaf);
    const int dir = open_folder_below(root, folder);
    // Without O_NOFOLLOW a link in the last component is followed; the identity check below then
    // decides whether it led to the expected file.
    const int fd = dir < 0 ? -1 : openat(dir, leaf.c_str(), O_RDONLY | O_CLOEXEC);
    const int saved = errno;
    if (dir >= 0)
        close(dir);
    struct stat st;
    // The check is made on the open descriptor and not on the path, so a later change of the name
    // cannot alter which file is read.
    if (fd >= 0 && (fstat(fd, &st) != 0 || status_from(st).identity != expected)) {
        close(fd);
        throw pack_error("cannot open " + shown_name(relative) + ": it is another file than when the folder was read");
    }
    // From here the stream owns fd, and the caller's fclose closes both.
    std::FILE *file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!file) {
        if (fd >= 0)
            close(fd);
        throw pack_error("cannot open " + shown_name(relative) + ": " + strerror(saved));
    }
    return file;
}

bool error_stream_is_terminal() { return isatty(2) == 1; }

std::vector<std::string> path_variable_folders()
{
    std::vector<std::string> folders;
    const char *path = getenv("PATH");
    const std::string list = path ? path : "";
    // "/bin::/usr/bin" gives "/bin" and "/usr/bin": the empty entry has end equal to start and is
    // skipped. An unset PATH gives an empty list.
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

char16_t host_upcase_unit(char16_t unit)
{
    // Made at the first call and kept for the life of the process. It does not depend on the
    // user's locale, so names compare alike everywhere; if the system has no C.UTF-8, units come
    // back unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    const wint_t upper = utf8 ? towupper_l((wint_t)unit, utf8) : (wint_t)unit;
    // A mapping out of the BMP (none exists today) would change the length;
    // keep the unit rather than split it.
    return upper <= 0xFFFF ? (char16_t)upper : unit;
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

std::string own_executable_path()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no NUL and cuts a long target off silently, so a result that fills the buffer
    // may be incomplete and is treated as unknown.
    if (length <= 0 || (size_t)length >= sizeof path)
        return "";
    return std::string(path, (size_t)length);
}

file_status file_status_of(const std::string &path, bool follow_links)
{
    struct stat st;
    if ((follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        // Only ENOENT means missing. A path through a regular file (ENOTDIR) or a folder that may
        // not be searched (EACCES) throws.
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
    // The identity must match too, since another regular file may have taken the name between the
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
    // Sized from fstat, which the bound has already limited, so the usual file is read into place
    // without growing the vector.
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
            const int saved = errno;
            close(fd);
            throw pack_error("cannot read " + named + ": " + strerror(saved));
        }
        if (n == 0)
            break;
        // The probe was filled, so the file is longer than fstat said. With max_bytes 4 and 4
        // bytes read, a fifth byte is refused here; below the bound it is appended, which keeps
        // bytes.size() equal to have.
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
    // Cuts off the unread tail when the file shrank after fstat.
    bytes.resize(have);
    return bytes;
}

void write_pieces_replacing(const std::string &path, const std::vector<output_piece> &pieces, bool executable)
{
    refuse_unless_replaceable(path);

    // The fresh file lies in the target's own folder because rename works only within one file
    // system.
    std::string temp = path + ".partial-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        throw pack_error("cannot write " + shown_name(path) + ": " + strerror(errno));
    const int slot = claim_cleanup(temp);
    bool ok = true;
    for (const output_piece &piece : pieces)
        ok = ok && write_all(fd, piece.data, piece.size);
    // Content and mode are flushed to disk before the rename, so that a crash does not leave the
    // new name on a file whose data was never stored.
    ok = ok && fchmod(fd, file_mode(executable)) == 0 && fsync(fd) == 0;
    int saved = errno;
    // close may report a write error that came late. Its errno is taken only when nothing failed
    // before, so the first cause is the one reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    try {
        if (ok)
            refuse_unless_replaceable(path);
    } catch (...) {
        unlink(temp.c_str());
        release_cleanup(slot);
        throw;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok)
        unlink(temp.c_str());
    // Released only after the rename or unlink. A signal just before this line makes the handler
    // unlink a name that is already gone, which does nothing.
    release_cleanup(slot);
    if (!ok)
        throw pack_error("cannot write " + shown_name(path) + ": " + strerror(saved));
}

struct periodic_task::state {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

void periodic_task::start(std::function<void()> tick, unsigned period_ms)
{
    // A second start ends the running task first, so one object never has two threads.
    stop();
    state_ = new state;
    state *s = state_;
    s->thread = std::thread([s, tick = std::move(tick), period_ms] {
        // The mutex is held during every tick and given up only inside wait_for. That is why stop
        // waits for a running tick, and why tick must not call stop on its own task: it would wait
        // for itself.
        std::unique_lock<std::mutex> lock(s->mutex);
        tick();
        // wait_for returns the predicate's value: false after a full period, which ticks again,
        // true once stop is set, which ends the thread. A spurious wakeup finds stop unset and
        // goes on waiting, so it causes no early tick.
        while (!s->wake.wait_for(lock, std::chrono::milliseconds(period_ms), [s] { return s->stop; }))
            tick();
    });
}

void periodic_task::stop()
{
    if (!state_)
        return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Set under the mutex, so it cannot fall between the thread's test of stop and its going
        // to sleep, where the wakeup would be lost for a whole period.
        state_->stop = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
    // The thread uses the state until its last line, so it may be deleted only after the join.
    delete state_;
    state_ = nullptr;
}
