// The end-to-end support of e2e_support.h: host processes, the packer, the
// driver under Wine, crafted payload blocks with host libzstd, and the files
// of one test.
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/driver/wire_text.h"

namespace e2e {

namespace {

// Reports a failure as an exception, which unwinds to the test that called. The noreturn mark is
// also what lets system_message end in a call to this function without a return value.
[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

// Checks at each call, so a missing build product is reported with the step that creates it
// instead of showing up later as a failed launch.
fs::path required(const fs::path &path, const char *how)
{
    if (!fs::exists(path))
        fail(path.string() + " is missing: " + how);
    return path;
}

// Zero-padded lower-case hex of fixed width: 255 gives 00000000000000ff. listing_of uses it for
// the hash in its lines.
std::string hex16(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Appends the low bytes of the value, lowest first, whatever the byte order of the host: 0x1234 in
// 2 bytes gives 34 12. Bits above the requested width are dropped silently, and the width must not
// exceed 8, the size of the value.
void put_le(std::string *out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

// ---------------------------------------------------------------------------
// Locations

fs::path source_root() { return MERVAX_SOURCE_ROOT; }
fs::path build_root() { return MERVAX_ROOT_BUILD; }
fs::path windows_build_root() { return MERVAX_WIN_BUILD; }

fs::path packer_path()
{
    return required(build_root() / "mervax-pack", "build the host tree first (make build)");
}

fs::path driver_path()
{
    return required(windows_build_root() / "tests/driver/driver.exe", "build the Windows tree first (make build)");
}

fs::path fixture_app(std::string_view name)
{
    return required(windows_build_root() / "tests/apps" / (std::string(name) + ".dll"),
                    "build the Windows tree first (make build)");
}

fs::path probe_dll() { return fixture_app("probe"); }

fs::path wine_run_path() { return required(source_root() / "scripts/wine-run", "the repository is incomplete"); }

// ---------------------------------------------------------------------------
// Text

std::u16string to_utf16(std::string_view utf8) { return wire::wtf8_to_utf16(utf8); }
std::string to_utf8(std::u16string_view units) { return wire::utf16_to_wtf8(units); }

// Adds no terminator, since record decides separately whether a name gets one. Unpaired surrogates
// pass through as plain 16-bit units.
std::string utf16le(std::u16string_view units)
{
    std::string bytes;
    for (char16_t unit : units)
        put_le(&bytes, unit, 2);
    return bytes;
}

// ---------------------------------------------------------------------------
// Paths

std::string windows_path(const fs::path &host)
{
    // The path is made absolute and normalized first, because the Z: prefix only makes sense
    // before a path from the host root: /tmp/a/../b becomes Z:\tmp\b.
    std::string text = fs::absolute(host).lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return "Z:" + text;
}

// The way back from windows_path, extended to other drive letters, which are looked up in the Wine
// prefix. Text without a drive letter only has its backslashes turned into slashes.
fs::path host_path(std::string_view windows)
{
    std::string text(windows);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.size() >= 2 && text[1] == ':') {
        char drive = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
        std::string rest = text.substr(2);
        if (drive == 'z')
            return rest.empty() ? fs::path("/") : fs::path(rest);
        // Wine keeps a link for each drive in the dosdevices folder of its prefix, under the
        // lower-case letter and a colon. The environment variable wins over the prefix in the
        // build tree.
        const char *prefix = getenv("MERVAX_WINEPREFIX");
        fs::path base = prefix ? fs::path(prefix) : build_root() / "wineprefix";
        return base / "dosdevices" / (std::string(1, drive) + ":") / rest.substr(rest.empty() ? 0 : 1);
    }
    return text;
}

// ---------------------------------------------------------------------------
// Files

void write_file(const fs::path &path, std::string_view content)
{
    // A bare file name has no parent, so there is nothing to create for it.
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        fail("cannot write " + path.string());
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    std::ostringstream content;
    // For an empty file this insertion sets the fail state of the string stream, which does no
    // harm: str() still returns an empty string.
    content << in.rdbuf();
    return content.str();
}

// Adds to what is already under the root and overwrites files of the same name, but removes
// nothing. An empty tree still creates the root folder.
void write_tree(const fs::path &root, const Tree &files)
{
    fs::create_directories(root);
    for (const auto &[name, content] : files)
        write_file(root / name, content);
}

Tree read_tree(const fs::path &root)
{
    Tree files;
    if (!fs::exists(root))
        return files;
    // Keys are relative names with forward slashes, the form write_tree accepts. Folders get no
    // entry of their own, so an empty folder is invisible here; list_folder shows it.
    for (const auto &item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file())
            files[item.path().lexically_relative(root).generic_string()] = read_file(item.path());
    return files;
}

std::vector<std::string> list_folder(const fs::path &root)
{
    std::vector<std::string> names;
    std::error_code error;
    if (!fs::is_directory(root, error))
        return names;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        std::string name = item.path().lexically_relative(root).generic_string();
        // The trailing slash tells a folder from a file of the same name and makes empty folders
        // visible.
        names.push_back(item.is_directory() ? name + "/" : name);
    }
    // Directory iteration has no specified order, so tests can compare the result only after
    // sorting.
    std::sort(names.begin(), names.end());
    return names;
}

std::string random_bytes(size_t count, uint64_t seed)
{
    // xorshift64*: fast, deterministic, and incompressible enough for zstd.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    // The + 1 in the starting state keeps seed 0 usable: an xorshift state of zero would stay zero
    // and yield nothing but zero bytes.
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The top byte of the product is taken because multiplication mixes the high bits best.
        bytes[i] = static_cast<char>((state * 2685821657736338717ull) >> 56);
    }
    return bytes;
}

std::string text_bytes(size_t count, uint64_t seed)
{
    static const char *const words[] = {"payload ", "entry ", "stream ", "folder ", "launcher ", "index\n",
                                        "zstd ",    "block ", "name ",   "size ",   "flags ",    "trailer\n"};
    std::string noise = random_bytes(count, seed), text;
    // The noise picks one of the 12 words at each step, so the text is repeatable for a seed yet
    // compresses well. With a count of 0 the loop body never runs, which also avoids the modulo by
    // an empty noise string. The resize afterwards cuts the last word to the exact length.
    for (size_t i = 0; text.size() < count; i++)
        text += words[static_cast<unsigned char>(noise[i % noise.size()]) % 12];
    text.resize(count);
    return text;
}

uint64_t fnv1a(std::string_view bytes)
{
    uint64_t hash = 14695981039346656037ull;
    // The loop variable is unsigned so that bytes above 0x7F are not sign-extended into the upper
    // bits of the hash. Empty input returns the starting value.
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// ---------------------------------------------------------------------------
// Host commands

std::string CommandResult::describe() const
{
    std::ostringstream text;
    text << "status " << status << (timed_out ? " (timed out)" : "") << "\n--- stdout ---\n"
         << out << "\n--- stderr ---\n"
         << err;
    return text.str();
}

// Runs a program to its end or to the timeout. Output goes to files rather than pipes, so the
// child cannot block on a full pipe while the parent merely polls for its exit.
CommandResult run_command(const std::vector<std::string> &argv, const fs::path &scratch, int timeout_ms)
{
    // Numbers the output files, so that several commands can share one scratch folder without
    // overwriting each other's streams.
    static std::atomic<int> counter{0};
    int number = counter++;
    fs::create_directories(scratch);
    fs::path out_path = scratch / ("command-" + std::to_string(number) + ".out");
    fs::path err_path = scratch / ("command-" + std::to_string(number) + ".err");

    // Built before the fork so that the child has no vector to allocate. The pointers refer to the
    // strings in argv, which outlive the call, and execvp needs the closing null pointer.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        fail("fork failed");
    if (child == 0) {
        // The child leads a process group of its own, so that a timeout can kill whatever it has
        // started as well, such as Wine behind the wine-run script.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit skips the exit handlers and stdio buffers copied from the test process. The codes
        // follow the shell: 126 when the streams cannot be opened, 127 when the program cannot be
        // started.
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    // Repeated in the parent because either process may run first after the fork. Whichever call
    // comes first creates the group, and it exists before the kill below can need it.
    setpgid(child, child);

    CommandResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (true) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            // The negative number addresses the whole group. The blocking waitpid then reaps the
            // child, so no zombie remains and status is filled in for the code below.
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A death by signal is mapped as in a shell: SIGKILL, number 9, gives 137, the usual status
    // after a timeout. Output written up to that point is still read.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// ---------------------------------------------------------------------------
// The packer

CommandResult run_packer(const std::vector<std::string> &args, const fs::path &scratch)
{
    std::vector<std::string> argv{packer_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, scratch);
}

static fs::path pack_or_throw(const std::vector<std::string> &args, const fs::path &out)
{
    // The packer's two output streams go to a folder of their own, so that
    // nothing appears beside the file it writes.
    static std::atomic<int> counter{0};
    fs::path scratch = fs::temp_directory_path() / "mervax-e2e" /
                       ("pack-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    CommandResult result = run_packer(args, scratch);
    // The folder can go before the result is examined, since run_command has already copied both
    // streams into it.
    fs::remove_all(scratch);
    // An exit status of 0 is not enough: the output file must exist too. The full argument list
    // goes into the message so that the call can be repeated by hand.
    if (result.status != 0 || !fs::exists(out)) {
        std::string joined;
        for (const auto &a : args)
            joined += " " + a;
        fail("mervax-pack" + joined + " failed: " + result.describe());
    }
    return out;
}

// This and the next two wrappers differ in the packer's subcommand and its input. The extra
// arguments come last, after the output path, and a failure throws.
fs::path pack_build(const fs::path &app_dir, const fs::path &out_exe, const std::vector<std::string> &extra)
{
    std::vector<std::string> args{"build", app_dir.string(), "-o", out_exe.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return pack_or_throw(args, out_exe);
}

fs::path pack_block(const fs::path &app_dir, const fs::path &out_block, const std::vector<std::string> &extra)
{
    std::vector<std::string> args{"block", app_dir.string(), "-o", out_block.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return pack_or_throw(args, out_block);
}

fs::path pack_embed(const fs::path &block, const fs::path &out_exe, const std::vector<std::string> &extra)
{
    std::vector<std::string> args{"embed", block.string(), "-o", out_exe.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return pack_or_throw(args, out_exe);
}

// ---------------------------------------------------------------------------
// Payload blocks

namespace payload {

// One index record: 4 bytes of flags, 8 of size, then the name in UTF-16LE with a 2-byte
// terminator. The name "a" gives 4 + 8 + 2 + 2 = 16 bytes. Nothing is checked against real
// content, so tests can craft a wrong size, leave out the terminator or add a second string.
std::string record(const Record &r)
{
    std::string bytes;
    put_le(&bytes, r.flags, 4);
    put_le(&bytes, r.size, 8);
    bytes += utf16le(r.name);
    if (r.name_terminated)
        put_le(&bytes, 0, 2);
    if (r.second) {
        bytes += utf16le(*r.second);
        put_le(&bytes, 0, 2);
    }
    return bytes;
}

std::string index_of(const std::vector<Entry> &entries)
{
    std::string index;
    for (size_t i = 0; i < entries.size(); i++) {
        // Only the final record gets the last-entry flag on top of its own flags. With no entries
        // the index is empty and the flag appears nowhere.
        uint32_t flags = entries[i].flags | (i + 1 == entries.size() ? last_entry_flag : 0);
        index += record({flags, entries[i].content.size(), to_utf16(entries[i].name)});
    }
    return index;
}

std::string contents_of(const std::vector<Entry> &entries)
{
    std::string all;
    for (const auto &e : entries)
        all += e.content;
    return all;
}

// Produces one zstd frame whose header fields, window and block boundaries the caller chooses.
std::string compress(std::string_view data, const Zstd &how)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, how.level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, how.checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, how.content_size ? 1 : 0);
    if (how.window_log != 0)
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, how.window_log);
    // Streaming does not know the total length in advance, so it must be pledged before the first
    // data for the header to carry it. The input fed below has to add up to exactly this many
    // bytes.
    if (how.content_size)
        ZSTD_CCtx_setPledgedSrcSize(context, data.size());

    std::string out;
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    // Feeds one piece and collects the output a buffer at a time. With ZSTD_e_continue it stops
    // once the input is taken in, though zstd may still hold data back; when flushing or ending it
    // goes on until zstd returns 0, meaning nothing is left inside.
    auto drive = [&](std::string_view piece, ZSTD_EndDirective mode) {
        ZSTD_inBuffer input{piece.data(), piece.size(), 0};
        size_t left = 0;
        do {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            left = ZSTD_compressStream2(context, &output, &input, mode);
            if (ZSTD_isError(left))
                fail(std::string("zstd: ") + ZSTD_getErrorName(left));
            out.append(buffer.data(), output.pos);
        } while (mode == ZSTD_e_continue ? input.pos < input.size : left != 0);
    };
    // Input goes in pieces with ZSTD_e_continue first, so that the library
    // never sees the whole input in one ending call and keeps the window log.
    std::vector<size_t> cuts = how.flush_at;
    // Ascending order keeps cut - at from going below zero in the loop.
    std::sort(cuts.begin(), cuts.end());
    size_t at = 0;
    for (size_t cut : cuts) {
        // A cut beyond the end is treated as one at the end. Each flush closes the current block,
        // which is how tests place block boundaries.
        cut = std::min(cut, data.size());
        drive(data.substr(at, cut - at), ZSTD_e_continue);
        drive({}, ZSTD_e_flush);
        at = cut;
    }
    drive(data.substr(at), ZSTD_e_continue);
    drive({}, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    return out;
}

namespace {

// The frame header of RFC 8878, section 3.1.1.1: its size and the window
// size it asks for.
struct FrameHeader {
    // Also the offset of the first block header, where zstd_blocks begins.
    size_t size;
    uint64_t window;
};

FrameHeader frame_header(std::string_view frame)
{
    // Reads past the end throw instead of running off the frame. The wide return type keeps the
    // shifts by up to 56 bits below valid.
    auto byte = [&](size_t at) -> uint64_t {
        if (at >= frame.size())
            fail("zstd frame header cut short");
        return static_cast<unsigned char>(frame[at]);
    };
    if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != 0xFD2FB528u)
        fail("not a zstd frame");
    uint64_t descriptor = byte(4);
    bool single_segment = (descriptor >> 5) & 1;
    static const size_t dictionary_bytes[] = {0, 1, 2, 4};
    static const size_t content_size_bytes[] = {0, 2, 4, 8};
    // The descriptor packs three things: the low 2 bits select the length of the dictionary id,
    // bit 5 marks a single segment, and the top 2 bits select the length of the content size.
    size_t dictionary = dictionary_bytes[descriptor & 3];
    size_t content = content_size_bytes[descriptor >> 6];
    // Code 0 normally means no content size field, but a single-segment frame always has one, and
    // then it is 1 byte long.
    if (content == 0 && single_segment)
        content = 1;
    size_t at = 5;
    uint64_t window = 0;
    if (!single_segment) {
        uint64_t w = byte(at++);
        // The upper 5 bits are an exponent and the lower 3 add eighths. For 0x59 the exponent is
        // 11, so base is 2^21 = 2097152, and one eighth more gives 2359296.
        uint64_t base = uint64_t{1} << (10 + (w >> 3));
        window = base + (base / 8) * (w & 7);
    }
    at += dictionary;
    if (single_segment) {
        uint64_t size = 0;
        for (size_t i = 0; i < content; i++)
            size |= byte(at + i) << (8 * i);
        // A single-segment frame has no window byte; its window is the content size. The 2-byte
        // form is stored less 256, so a stored 744 means 1000.
        window = content == 2 ? size + 256 : size;
    }
    return {at + content, window};
}

} // namespace

// Walks the block headers without decompressing. A frame that ends before its last block gives the
// blocks found so far, while a damaged frame header throws.
std::vector<ZstdBlock> zstd_blocks(std::string_view frame)
{
    std::vector<ZstdBlock> blocks;
    size_t at = frame_header(frame).size;
    while (at + 3 <= frame.size()) {
        uint32_t bits = static_cast<unsigned char>(frame[at]) | static_cast<unsigned char>(frame[at + 1]) << 8 |
                        static_cast<unsigned char>(frame[at + 2]) << 16;
        ZstdBlock b{at, static_cast<int>((bits >> 1) & 3), 0, (bits & 1) != 0};
        // A header holds the last flag in bit 0, the type in the next two bits and the size above
        // them: 0x45 is a last block of type 2 with 8 bytes. In type 1, a run of one repeated
        // byte, the size is the length after expansion and just 1 byte is stored.
        b.bytes = b.type == 1 ? 1 : bits >> 3;
        blocks.push_back(b);
        at += 3 + b.bytes;
        if (b.last)
            break;
    }
    return blocks;
}

uint64_t zstd_window_size(std::string_view frame)
{
    return frame_header(frame).window;
}

// Takes the two lengths separately from the body, so that a test can state lengths that do not
// match it.
std::string block(uint64_t index_length, uint64_t stream_length, std::string_view body)
{
    std::string bytes;
    put_le(&bytes, index_length, 8);
    put_le(&bytes, stream_length, 8);
    bytes += body;
    // The outer modulo gives no padding when the size is already a multiple of 8. A body of 5
    // bytes makes 16 + 5 = 21, so 3 zeros follow.
    bytes.append((8 - bytes.size() % 8) % 8, '\0');
    // The trailer holds the size before itself, since the argument is evaluated before anything is
    // appended: 24 in that example, for 32 bytes in all.
    put_le(&bytes, bytes.size(), 8);
    return bytes;
}

// The consistent form: both lengths are taken from the actual parts, and the stream length is the
// compressed size.
std::string block(std::string_view index, std::string_view stream)
{
    return block(index.size(), stream.size(), std::string(index) + std::string(stream));
}

std::string block_of(const std::vector<Entry> &entries, const Zstd &how)
{
    return block(index_of(entries), compress(contents_of(entries), how));
}

} // namespace payload

// ---------------------------------------------------------------------------
// Windows programs

std::string quote_argument(std::string_view argument)
{
    // An empty argument must be quoted as well, or it would vanish from the command line and shift
    // those after it.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        // Windows argument parsing treats backslashes as special only in front of a quote. There n
        // of them become 2n + 1, the odd one escaping the quote, so one backslash before a quote
        // becomes three. Before other characters they stay as they are.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

std::string command_line(const fs::path &exe, const std::vector<std::string> &args)
{
    std::string line = quote_argument(windows_path(exe));
    for (const auto &a : args)
        line += " " + quote_argument(a);
    return line;
}

std::string RunResult::describe() const
{
    // Hex is shown beside decimal because Windows status codes are recognized in that form:
    // 0xc0000005 would otherwise read 3221225477.
    char code[16];
    snprintf(code, sizeof code, "0x%08x", exit_code);
    std::ostringstream text;
    text << "exit " << code << " (" << exit_code << ")" << (timed_out ? " TIMED OUT" : "") << ", pid " << pid
         << "\n--- stdout ---\n"
         << out << "\n--- stderr ---\n"
         << err << "\n--- driver ---\n"
         << report;
    return text.str();
}

// Encoding the value keeps one setting on one line: a line feed inside it is written as %0A and
// cannot begin a new setting.
static std::string wire_line(const std::string &key, std::string_view value)
{
    return key + " " + wire::percent_encode(value) + "\n";
}

// Describes the run in a spec file, lets the driver carry it out under Wine, then combines the
// driver's key=value lines with the program's own output files. Problems in the driver throw; the
// program's exit code and timeout are only reported.
RunResult run_windows(const fs::path &exe, const RunOptions &options, const fs::path &scratch)
{
    static std::atomic<int> counter{0};
    std::string stem = "run-" + std::to_string(counter++);
    fs::create_directories(scratch);
    fs::path out_path = scratch / (stem + ".out"), err_path = scratch / (stem + ".err");

    std::string spec = wire_line("exe", windows_path(exe));
    // An explicit command line is passed on verbatim, without the quoting that command_line
    // applies, so tests can try unusual forms.
    spec += wire_line("cmdline", options.command_line ? *options.command_line : command_line(exe, options.args));
    if (options.clear_env)
        spec += "env_clear\n";
    if (options.temp) {
        spec += wire_line("env_set", "TEMP=" + windows_path(*options.temp));
        spec += wire_line("env_set", "TMP=" + windows_path(*options.temp));
    }
    // These follow the TEMP and TMP settings in the spec. A change without a value is written as
    // an unset, which differs from setting an empty string.
    for (const auto &change : options.env)
        spec += change.value ? wire_line("env_set", change.name + "=" + *change.value)
                             : wire_line("env_unset", change.name);
    if (options.cwd)
        spec += wire_line("cwd", windows_path(*options.cwd));
    spec += "timeout_ms " + std::to_string(options.timeout_ms) + "\n";
    spec += wire_line("stdout", windows_path(out_path));
    spec += wire_line("stderr", windows_path(err_path));
    spec += options.pipes ? "capture pipe\n" : "capture file\n";
    if (options.no_std_handles)
        spec += "no_std_handles\n";
    if (options.signal)
        spec += "signal " + std::to_string(options.signal_after_ms) + " " + *options.signal + "\n";
    fs::path spec_path = scratch / (stem + ".spec");
    write_file(spec_path, spec);

    // The host waits 60 seconds longer than the program's own limit, which leaves Wine time to
    // start and the driver time to report a timeout itself before the whole group is killed.
    CommandResult driver = run_command(
        {wine_run_path().string(), driver_path().string(), "--spec", windows_path(spec_path)}, scratch,
        options.timeout_ms + 60000);
    RunResult result;
    result.report = driver.describe();
    // Tells a reported exit code from the field's initial value. The code is parsed as hex and the
    // pid as decimal; lines with other prefixes are ignored.
    bool have_exit = false;
    for (const auto &line : lines_of(driver.out)) {
        if (line.rfind("pid=", 0) == 0)
            result.pid = static_cast<uint32_t>(std::stoul(line.substr(4)));
        else if (line.rfind("exit=", 0) == 0)
            result.exit_code = static_cast<uint32_t>(std::stoul(line.substr(5), nullptr, 16)), have_exit = true;
        else if (line.rfind("timed_out=", 0) == 0)
            result.timed_out = line.substr(10) == "1";
        else if (line.rfind("signal_sent=", 0) == 0)
            result.signal_sent = line.substr(12) == "1";
    }
    if (driver.status != 0 || !have_exit)
        fail("driver.exe did not run " + exe.string() + ": " + result.report);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Asks the driver for the text, so that expected messages come from the same Wine system that the
// tested programs run on.
std::string system_message(uint32_t code)
{
    fs::path scratch = fs::temp_directory_path() / ("mervax-e2e-message-" + std::to_string(getpid()));
    CommandResult driver = run_command(
        {wine_run_path().string(), driver_path().string(), "--format-message", std::to_string(code)}, scratch, 60000);
    fs::remove_all(scratch);
    for (const auto &line : lines_of(driver.out))
        if (line.rfind("text=", 0) == 0)
            return wire::percent_decode(line.substr(5));
    fail("no system text for error " + std::to_string(code) + ": " + driver.describe());
}

std::string os_error_line(std::string_view message, uint32_t code)
{
    std::string text = system_message(code);
    // System messages usually end in a line break, which would split the expected line before its
    // closing parenthesis.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return std::string(message) + " ([Error " + std::to_string(code) + "] " + text + ")" + std::string(line_end);
}

// ---------------------------------------------------------------------------
// Target folders

bool is_target_folder_name(std::string_view name, uint32_t pid)
{
    // For pid 1234, onefile_1234_567890_AbCdEfGhIjK matches. The captured number is compared as
    // text, so leading zeros do not count as equal.
    static const std::regex form("onefile_([0-9]+)_[0-9]{6}_[A-Za-z0-9_-]{11}");
    std::cmatch match;
    std::string text(name);
    return std::regex_match(text.c_str(), match, form) && match[1].str() == std::to_string(pid);
}

// Accepts the same form with whatever pid, and only for folders directly inside temp. A missing
// temp folder gives an empty list.
std::vector<fs::path> target_folders(const fs::path &temp)
{
    static const std::regex form("onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}");
    std::vector<fs::path> found;
    std::error_code error;
    if (!fs::is_directory(temp, error))
        return found;
    for (const auto &item : fs::directory_iterator(temp))
        if (item.is_directory() && std::regex_match(item.path().filename().string(), form))
            found.push_back(item.path());
    std::sort(found.begin(), found.end());
    return found;
}

// ---------------------------------------------------------------------------
// Probe output

std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> probe_value(std::string_view out, std::string_view key)
{
    // The equals sign belongs to the prefix, so the key arg does not match a line starting with
    // arg1=. The first match wins, and a missing key stays distinct from an empty value.
    std::string prefix = std::string(key) + "=";
    for (const auto &line : lines_of(out))
        if (line.rfind(prefix, 0) == 0)
            return wire::percent_decode(line.substr(prefix.size()));
    return std::nullopt;
}

std::map<std::string, std::string> probe_listing(std::string_view out)
{
    std::map<std::string, std::string> listing;
    for (const auto &line : lines_of(out)) {
        if (line.rfind("dir=", 0) == 0) {
            listing[wire::percent_decode(line.substr(4))] = "dir";
        } else if (line.rfind("file=", 0) == 0) {
            // In "file=a.txt size=3" the gap is at 10, so the name is the 5 characters from offset
            // 5 and the value begins at "size=". The split comes before decoding, on the line as
            // it was printed.
            size_t gap = line.find(" size=");
            if (gap != std::string::npos)
                listing[wire::percent_decode(line.substr(5, gap - 5))] = line.substr(gap + 1);
        }
    }
    return listing;
}

// Builds from a tree the same map that probe_listing reads from probe output, so a test can
// compare the two directly.
std::map<std::string, std::string> listing_of(const Tree &files)
{
    std::map<std::string, std::string> listing;
    for (const auto &[name, content] : files) {
        std::string windows_name = name;
        std::replace(windows_name.begin(), windows_name.end(), '/', '\\');
        listing[windows_name] = "size=" + std::to_string(content.size()) + " fnv=" + hex16(fnv1a(content));
        // Adds each parent folder of the file: a\b\c.txt yields a and a\b. Folders shared by
        // several files are simply set again.
        for (size_t cut = windows_name.find('\\'); cut != std::string::npos; cut = windows_name.find('\\', cut + 1))
            listing[windows_name.substr(0, cut)] = "dir";
    }
    return listing;
}

// ---------------------------------------------------------------------------
// TestFolder

TestFolder::TestFolder()
{
    std::string name = "test";
    if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized tests have slashes in their names, which would otherwise be taken as folder
    // separators.
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    fs::path base = fs::temp_directory_path() / "mervax-e2e";
    fs::create_directories(base);
    // The name is cut to 80 characters to stay well inside the length limit for one path
    // component; the random suffix keeps folders apart even when the shortened names are equal.
    std::string pattern = (base / (name.substr(0, 80) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a zero
    // byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr)
        fail("mkdtemp failed for " + pattern);
    root_ = buffer.data();
}

TestFolder::~TestFolder()
{
    if (getenv("MERVAX_E2E_KEEP") != nullptr) {
        fprintf(stderr, "kept test folder %s\n", root_.c_str());
        return;
    }
    // The error code form does not throw on a failed removal, which from a destructor would end
    // the whole test process.
    std::error_code error;
    fs::remove_all(root_, error);
}

// Kept apart from scratch, so that the spec and output files of a run do not show up in the folder
// where tests look for target folders.
fs::path TestFolder::temp() const
{
    fs::create_directories(root_ / "temp");
    return root_ / "temp";
}

fs::path TestFolder::scratch() const
{
    fs::create_directories(root_ / "scratch");
    return root_ / "scratch";
}

fs::path TestFolder::embed_block(std::string_view block, std::string_view name) const
{
    // The block file goes to scratch, while the finished program lands directly in the root of the
    // test folder.
    fs::path block_path = scratch() / (std::string(name) + ".block");
    write_file(block_path, block);
    return pack_embed(block_path, root_ / name);
}

fs::path TestFolder::probe_app(const Tree &more, std::string_view dir) const
{
    Tree files = more;
    // Set after the copy, so the real probe replaces an entry of the same name in the given tree.
    files["probe.dll"] = read_file(probe_dll());
    write_tree(root_ / dir, files);
    return root_ / dir;
}

RunResult TestFolder::run(const fs::path &exe, RunOptions options) const
{
    // The options were passed by value, so filling in the test's own temp folder leaves the
    // caller's copy unchanged.
    if (!options.temp)
        options.temp = temp();
    return run_windows(exe, options, scratch());
}

} // namespace e2e
