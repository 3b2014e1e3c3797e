// Support for the end-to-end tests: every test packs or crafts a launcher on
// the host, runs it under Wine through driver.exe, and judges what it wrote
// to its two streams, its full 32-bit exit code and what it left on disk.
// This file gives the pieces; the tests decide what to expect.
//
// A typical test:
//
//     e2e::TestFolder folder;                            // unique, removed after
//     e2e::write_tree(folder / "app", {{"probe.dll", e2e::read_file(e2e::probe_dll())},
//                                      {"data/a.txt", "hello"}});
//     auto exe = e2e::pack_build(folder / "app", folder / "app.exe");
//     auto run = folder.run(exe, {.args = {"--exit", "7"}});
//     EXPECT_EQ(run.exit_code, 7u) << run.describe();
//
// Crafted payloads go through payload::... and embed_block; see below.
//
// Failures of the support itself (a build output missing, the packer
// refusing, Wine not starting) throw std::runtime_error with the reason, which
// GoogleTest reports as the failure of the test that met it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Where things are. The roots come from the build (compile definitions); the
// Windows-side programs must have been built first (`make build` builds the
// Windows tree before the host tree). Each getter throws when its file is
// missing, naming the file and how to make it.

fs::path source_root();        // the repository
fs::path build_root();         // MERVAX_ROOT_BUILD: kit, packer, Windows tree
fs::path windows_build_root(); // the Windows tree, build_root()/win by default
fs::path packer_path();        // build_root()/mervax-pack
fs::path driver_path();        // tests/driver/driver.exe in the Windows tree
fs::path fixture_app(std::string_view name); // tests/apps/NAME.dll in the Windows tree
fs::path probe_dll();          // fixture_app("probe")
fs::path wine_run_path();      // scripts/wine-run

// ---------------------------------------------------------------------------
// Text. Test sources are UTF-8; names inside payloads are UTF-16.

std::u16string to_utf16(std::string_view utf8); // WTF-8 accepted (lone surrogates survive)
std::string to_utf8(std::u16string_view units);   // lone surrogates as WTF-8
std::string utf16le(std::u16string_view units);   // the units as bytes, no NUL added

// The line end of the launcher's messages: its C runtime writes standard
// output and standard error in text mode.
inline constexpr std::string_view line_end = "\r\n";

// ---------------------------------------------------------------------------
// Paths. Wine's drive Z: is the host's root, so every absolute host path has
// a Windows form "Z:\...". host_path also maps C:\ to the prefix's drive_c.

std::string windows_path(const fs::path &host);
fs::path host_path(std::string_view windows);

// ---------------------------------------------------------------------------
// Files and folders.

// A folder's files: relative path with '/' between components -> content.
using Tree = std::map<std::string, std::string>;

void write_file(const fs::path &path, std::string_view content); // creates parent folders
std::string read_file(const fs::path &path);                     // throws when unreadable
void write_tree(const fs::path &root, const Tree &files);
Tree read_tree(const fs::path &root); // regular files only, recursively
// Everything below root, sorted, '/' between components, folders ending in
// '/'. An absent root lists as empty.
std::vector<std::string> list_folder(const fs::path &root);

// Deterministic test contents: random_bytes does not compress, text_bytes
// compresses well.
std::string random_bytes(size_t count, uint64_t seed);
std::string text_bytes(size_t count, uint64_t seed);

// 64-bit FNV-1a, the hash that the probe's --list-dir prints.
uint64_t fnv1a(std::string_view bytes);

// ---------------------------------------------------------------------------
// Host commands.

struct CommandResult {
    int status = -1;         // exit status, or 128 + signal number
    bool timed_out = false;  // killed after the timeout
    std::string out, err;    // standard output and standard error
    std::string describe() const;
};

// Runs argv[0] (looked up in PATH) with stdin from /dev/null; the two streams
// are collected through files in scratch. The whole process group is killed
// after timeout_ms.
CommandResult run_command(const std::vector<std::string> &argv, const fs::path &scratch,
                          int timeout_ms = 180000);

// ---------------------------------------------------------------------------
// The packer: `build APP_DIR -o OUT.exe`, `block APP_DIR -o OUT.block`,
// `embed BLOCK -o OUT.exe`, with extra options after them (for instance
// {"--level", "3"} for speed, or "--target-spec"). run_packer returns whatever
// happened; the pack_* helpers return the path they wrote, and throw with the
// packer's output when it fails.

CommandResult run_packer(const std::vector<std::string> &args, const fs::path &scratch);
fs::path pack_build(const fs::path &app_dir, const fs::path &out_exe, const std::vector<std::string> &extra = {});
fs::path pack_block(const fs::path &app_dir, const fs::path &out_block, const std::vector<std::string> &extra = {});
fs::path pack_embed(const fs::path &block, const fs::path &out_exe, const std::vector<std::string> &extra = {});

// ---------------------------------------------------------------------------
// Crafted payload blocks, byte for byte, for rules the packer would never
// break. Layout: 16-byte header (index length, stream length), index, content
// stream, zero fill to a multiple of 8, 8-byte trailer (its own offset).
namespace payload {

inline constexpr uint32_t second_string_flag = 2;
inline constexpr uint32_t last_entry_flag = 4;

// One index record, exactly as given: no flag is added, sizes are not checked.
struct Record {
    uint32_t flags = 0;
    uint64_t size = 0;
    std::u16string name;
    bool name_terminated = true;        // false: no NUL after the name
    std::optional<std::u16string> second{}; // written (with its NUL) when set
};
std::string record(const Record &r);

// An entry of a well-formed payload: name in UTF-8 with '\' between
// components, its content, extra flags.
struct Entry {
    std::string name;
    std::string content;
    uint32_t flags = 0;
};
// The index of entries, the last one given the last-entry flag.
std::string index_of(const std::vector<Entry> &entries);
// The entries' contents back to back, as the decoded content stream holds them.
std::string contents_of(const std::vector<Entry> &entries);

// How compress() makes its one zstd frame.
struct Zstd {
    int level = 3;
    int window_log = 0;        // 0: the library's choice
    bool checksum = false;     // content checksum at the frame end
    bool content_size = true;  // frame header carries the size; false also
                               // keeps the window log from being reduced
    std::vector<size_t> flush_at{}; // end a block at these input offsets
};
std::string compress(std::string_view data, const Zstd &how = {});

// The blocks of a single-frame stream, for damaging one on purpose.
struct ZstdBlock {
    size_t offset;  // of the 3-byte block header within the stream
    int type;       // 0 raw, 1 RLE, 2 compressed, 3 reserved
    size_t bytes;   // bytes after the header that the block occupies
    bool last;
};
std::vector<ZstdBlock> zstd_blocks(std::string_view frame);
// Window size in bytes that a frame asks for (its header's).
uint64_t zstd_window_size(std::string_view frame);

// A block with the header's lengths as given and body (what follows the
// header) as given, then the zero fill and the trailer.
std::string block(uint64_t index_length, uint64_t stream_length, std::string_view body);
// A consistent block around an index and a stream.
std::string block(std::string_view index, std::string_view stream);
// A well-formed block for entries, contents compressed with how.
std::string block_of(const std::vector<Entry> &entries, const Zstd &how = {});
// The capacity that the launcher tests the header's lengths against: the
// block's size less the 16 header bytes.
inline uint64_t capacity(std::string_view block) { return block.size() - 16; }

} // namespace payload

// ---------------------------------------------------------------------------
// Running Windows programs under Wine, through driver.exe.

struct EnvChange {
    std::string name;
    std::optional<std::string> value{}; // nothing: remove the variable
};

struct RunOptions {
    std::vector<std::string> args{};         // appended to "EXE" with Windows quoting
    std::optional<std::string> command_line{}; // exact command line; replaces EXE and args
    bool clear_env = false;                  // start from an empty environment
    std::vector<EnvChange> env{};            // applied in order, after TEMP/TMP
    std::optional<fs::path> temp{};          // host folder given as TEMP and TMP;
                                             // TestFolder::run defaults it to temp()
    std::optional<fs::path> cwd{};
    int timeout_ms = 60000; // the driver ends the program and all it started
    bool no_std_handles = false;
    bool pipes = false; // pipes read on threads instead of plain file handles
    // After signal_after_ms: "terminate" (the program alone, exit 0xDEAD),
    // "ctrl_c" or "ctrl_break".
    std::optional<std::string> signal{};
    int signal_after_ms = 0;
};

struct RunResult {
    std::string out, err;    // the program's standard output and error, as bytes
    uint32_t exit_code = 0;  // all 32 bits
    bool timed_out = false;
    bool signal_sent = false;
    uint32_t pid = 0;
    std::string report; // the driver's own output, for diagnostics
    std::string describe() const;
};

// Runs exe, writing the driver's files into scratch (which must exist).
RunResult run_windows(const fs::path &exe, const RunOptions &options, const fs::path &scratch);

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string quote_argument(std::string_view argument);
// "EXE" followed by the quoted arguments.
std::string command_line(const fs::path &exe, const std::vector<std::string> &args);

// The system's text for an error code, as FormatMessageW gives it under this
// Wine (line ends included).
std::string system_message(uint32_t code);
// The line that fail_with_os_error prints for message and code.
std::string os_error_line(std::string_view message, uint32_t code);

// ---------------------------------------------------------------------------
// The launcher's target folder: onefile_<pid>_<6 digits>_<11 token chars>.

bool is_target_folder_name(std::string_view name, uint32_t pid);
// The folders in temp whose names look like a target folder (any pid).
std::vector<fs::path> target_folders(const fs::path &temp);

// ---------------------------------------------------------------------------
// The probe application's output (see tests/apps/probe.cpp).

std::vector<std::string> lines_of(std::string_view text); // "\r\n" or "\n"
// The decoded value of the first "key=value" line, if any.
std::optional<std::string> probe_value(std::string_view out, std::string_view key);
// --list-dir output: relative name ('\' between components) -> "size=N fnv=H";
// folders map to "dir".
std::map<std::string, std::string> probe_listing(std::string_view out);
// What probe_listing gives for a host tree (with the names Windows sees).
std::map<std::string, std::string> listing_of(const Tree &files);

// ---------------------------------------------------------------------------
// A test's own folder: unique, named after the running test, under the host's
// temporary folder; removed with everything in it when the object goes away
// (kept when the environment variable MERVAX_E2E_KEEP is set, for debugging).

class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder &) = delete;
    TestFolder &operator=(const TestFolder &) = delete;

    const fs::path &path() const { return root_; }
    fs::path operator/(std::string_view relative) const { return root_ / relative; }
    fs::path temp() const;        // root/temp, the launcher's TEMP by default (created)
    fs::path scratch() const;     // root/scratch, for driver and packer files (created)

    // Writes the block and embeds it into root/NAME with the packer.
    fs::path embed_block(std::string_view block, std::string_view name = "app.exe") const;
    // An application folder root/app holding probe.dll and the given files.
    fs::path probe_app(const Tree &more = {}, std::string_view dir = "app") const;
    // Runs exe with options; TEMP/TMP default to temp() (run_windows leaves
    // them to Wine when options.temp is not set).
    RunResult run(const fs::path &exe, RunOptions options = {}) const;

private:
    fs::path root_;
};

} // namespace e2e
