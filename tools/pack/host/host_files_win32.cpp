// Windows implementation of the host seam: UTF-8 paths turned into wide
// absolute paths with the \\?\ prefix (so that any drive, a share and names
// past MAX_PATH work), handles for kinds and identities, a sibling written
// and moved over the target, console control events for the clean-up.
#include <windows.h>

#include <io.h>

#include <cstring>
#include <cwchar>
#include <random>

#include "tools/pack/folder/app_folder.h"
#include "tools/pack/host/host_files.h"
#include "tools/pack/host/pack_error.h"

namespace {

// UTF-8 to UTF-16; a name that is not valid UTF-8 cannot name a file here.
std::wstring wide(const std::string &text)
{
    // MultiByteToWideChar reports a length of 0 as an error, so without this an empty text would
    // be refused as invalid UTF-8.
    if (text.empty())
        return std::wstring();
    // The first call only counts the units. MB_ERR_INVALID_CHARS makes it fail on bad bytes, which
    // would otherwise become replacement characters and name another file.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), nullptr, 0);
    if (units <= 0)
        throw pack_error("the path " + shown_name(text) + " is not valid UTF-8");
    std::wstring out((size_t)units, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), out.data(), units);
    return out;
}

// UTF-16 to UTF-8, keeping a lone surrogate as its three-byte form, which
// the folder rules then refuse as not valid UTF-8 rather than see it
// replaced by another name.
std::string narrow(const wchar_t *text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; i++) {
        uint32_t c = (uint16_t)text[i];
        // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80. The test of i + 1 keeps a high
        // surrogate at the end from reading past length.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && (uint16_t)text[i + 1] >= 0xDC00 &&
            (uint16_t)text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)text[i + 1] - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // A lone surrogate also lands here: D800 becomes ED A0 80, which strict UTF-8 readers,
            // wide among them, reject.
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Takes the code as an argument because GetLastError changes with later calls: callers must fetch
// it before they close a handle or free anything.
std::string system_message(DWORD code)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast of &text; LocalFree releases it. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, as there are no arguments to fill them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, (wchar_t *)&text, 0, nullptr);
    std::string out = length > 0 ? narrow(text, length) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    // System texts end in a full stop and a line break, which would split the message before the
    // code that is appended.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out + " (error " + std::to_string(code) + ")";
}

// The absolute wide form of a UTF-8 path, with the prefix that lifts the
// MAX_PATH limit; '/' is taken as '\'.
std::wstring system_path(const std::string &path)
{
    std::wstring given = wide(path);
    for (wchar_t &c : given)
        if (c == L'/')
            c = L'\\';
    // A path that already has the prefix is taken as complete; GetFullPathNameW is not asked to
    // resolve it.
    if (given.rfind(L"\\\\?\\", 0) == 0)
        return given;
    // With no buffer the call returns the size including the NUL, the second call the length
    // without it: for C:\a that is 5, then 4, and resize drops the spare unit.
    const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        throw pack_error("cannot examine " + shown_name(path) + ": " + system_message(GetLastError()));
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
    full.resize(length);
    // A share needs its own form: \\srv\data\x becomes \\?\UNC\srv\data\x, with substr(2) dropping
    // the two leading backslashes.
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Only root goes through GetFullPathNameW. relative is appended behind the prefix as it is, so a
// name that ends in a dot or a space, which normalizing would trim, still opens under its own
// name.
std::wstring below(const std::string &root, const std::string &relative)
{
    std::wstring path = system_path(root);
    if (!relative.empty()) {
        if (path.back() != L'\\')
            path += L'\\';
        for (wchar_t c : wide(relative))
            path += c == L'/' ? L'\\' : c;
    }
    return path;
}

// The errors that mean nothing is there. file_status_of turns them into file_kind::missing, and
// look_at_entry calls a link that ends in one of them dangling.
bool is_missing(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
           code == ERROR_BAD_NETPATH;
}

// The status through an open handle; FILE_FLAG_OPEN_REPARSE_POINT opens a
// link itself. Returns the error of the open, 0 when it worked.
DWORD status_of(const std::wstring &path, bool follow_links, file_status &status)
{
    status = file_status{};
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it every folder
    // would fail here with access denied.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Asks for attributes only and shares everything, so that a file another program holds open
    // can still be examined and is not blocked for others.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    // Asked while the handle is open, as the kind is worked out after it has been closed.
    const DWORD type = GetFileType(h);
    if (!GetFileInformationByHandle(h, &info)) {
        // A device or a pipe has no file information.
        status.kind = type == FILE_TYPE_CHAR ? file_kind::character_device
                      : type == FILE_TYPE_PIPE ? file_kind::fifo
                                               : file_kind::other;
        CloseHandle(h);
        return 0;
    }
    CloseHandle(h);
    status.identity.volume = info.dwVolumeSerialNumber;
    // The index comes in two halves of 32 bits: high 1 and low 2 give 0x100000002. The cast must
    // come before the shift, which would otherwise be done in 32 bits.
    status.identity.file = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    // Tested before the folder attribute because a link to a folder or a junction carries both.
    // When links are followed the handle is the target's, so the attribute is not taken as a link
    // then.
    if (!follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        status.kind = file_kind::symbolic_link;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        status.kind = file_kind::directory;
    else if (type == FILE_TYPE_DISK) {
        // Only here is size set; for every other kind it stays 0.
        status.kind = file_kind::regular;
        status.size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    } else
        status.kind = type == FILE_TYPE_CHAR ? file_kind::character_device : file_kind::other;
    return 0;
}

// The fresh files that the console handler removes: fixed buffers, claimed
// and released by the main thread only.
constexpr int cleanup_slots = 4;
// Extended paths reach about 32767 units, so with the NUL this holds the longest one. The buffers
// are static, 64 KiB for each slot.
constexpr size_t cleanup_path_units = 32768;
wchar_t cleanup_files[cleanup_slots][cleanup_path_units];
volatile LONG cleanup_used[cleanup_slots];

// Returns -1 when the path is too long or all slots are taken; writing goes on without clean-up by
// the handler, and release_cleanup ignores the -1.
int claim_cleanup(const std::wstring &path)
{
    if (path.size() >= cleanup_path_units)
        return -1;
    for (int i = 0; i < cleanup_slots; i++)
        if (!cleanup_used[i]) {
            wmemcpy(cleanup_files[i], path.c_str(), path.size() + 1);
            // The handler runs on another thread, so the flag is set with a full barrier and after
            // the copy: a thread that sees it set also sees the whole path.
            InterlockedExchange(&cleanup_used[i], 1);
            return i;
        }
    return -1;
}

void release_cleanup(int slot)
{
    if (slot >= 0)
        InterlockedExchange(&cleanup_used[slot], 0);
}

// Runs on the system's thread for Ctrl+C, Ctrl+Break, closing the console,
// logoff and shutdown; the process then ends as it would without it.
BOOL WINAPI on_console_event(DWORD)
{
    for (int i = 0; i < cleanup_slots; i++)
        if (cleanup_used[i])
            DeleteFileW(cleanup_files[i]);
    // FALSE hands the event to the next handler, at the end the system's own, which ends the
    // process. TRUE would mark it as handled, and Ctrl+C would no longer stop the packer.
    return FALSE;
}

bool write_all(HANDLE h, const unsigned char *data, size_t size)
{
    while (size > 0) {
        // WriteFile takes a 32-bit count, while size_t may be larger. Pieces of at most 1 GiB keep
        // the cast from cutting it off: 2.5 GiB goes out as 1, 1 and 0.5.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : (DWORD)size;
        DWORD written = 0;
        // A write that succeeds with 0 bytes counts as failure, or the loop would never end.
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

std::string own_executable_path()
{
    // A path longer than MAX_PATH (a \\?\ start) needs a larger buffer.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A buffer that is too small gives a cut-off path and a return value equal to the buffer
        // size, so only a length below the size is a complete path.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), (DWORD)path.size());
        if (length == 0)
            return "";
        if (length < path.size())
            return narrow(path.data(), length);
        // The size doubles from 260 to 520 and on to 33280, which is past the longest possible
        // path; if even that does not fit, the answer is "".
        if (path.size() >= 32768)
            return "";
        path.resize(path.size() * 2);
    }
}

file_status file_status_of(const std::string &path, bool follow_links)
{
    file_status status;
    const DWORD error = status_of(system_path(path), follow_links, status);
    // A missing path is no error here: status was reset before the open and still says
    // file_kind::missing.
    if (error != 0 && !is_missing(error))
        throw pack_error("cannot examine " + shown_name(path) + ": " + system_message(error));
    return status;
}

std::vector<unsigned char> read_regular_file(const std::string &path, uint64_t max_bytes, const std::string &what)
{
    const std::string named = what + " " + shown_name(path);
    const file_status before = file_status_of(path, true);
    if (before.kind == file_kind::missing)
        throw pack_error("cannot read " + named + ": " + system_message(ERROR_FILE_NOT_FOUND));
    if (before.kind != file_kind::regular)
        throw pack_error("cannot read " + named + ": it is " + file_kind_text(before.kind) + ", not a regular file");
    HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw pack_error("cannot read " + named + ": " + system_message(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info;
    // Volume and index of the open handle must match those of the look before, so a file that took
    // the name in between is refused. The disk test does the same for a device or pipe.
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow) != before.identity.file ||
        info.dwVolumeSerialNumber != before.identity.volume) {
        CloseHandle(h);
        throw pack_error("cannot read " + named + ": it changed while it was being opened");
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[1 << 16];
    // The size is never asked for; the bound is kept by counting what arrives, so a file that
    // grows while it is read is held to it as well.
    while (true) {
        DWORD got = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
            const DWORD error = GetLastError();
            CloseHandle(h);
            throw pack_error("cannot read " + named + ": " + system_message(error));
        }
        if (got == 0)
            break;
        // Checked before the insert, so bytes never exceeds max_bytes. With a bound of 4 MiB, 64
        // full buffers are accepted, and a single byte in the next read is refused.
        if (bytes.size() + got > max_bytes) {
            CloseHandle(h);
            throw pack_error("cannot read " + named + ": it is larger than " + std::to_string(max_bytes) + " bytes");
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    CloseHandle(h);
    return bytes;
}

// The executable flag has no use here, since Windows keeps no such permission bit, so the
// parameter is left unnamed.
void write_pieces_replacing(const std::string &path, const std::vector<output_piece> &pieces, bool)
{
    refuse_unless_replaceable(path);

    const std::wstring target = system_path(path);
    std::random_device seed;
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // A random suffix that is already in use gives ERROR_FILE_EXISTS and another is drawn, up to
    // 16 times. Any other error, such as a folder that may not be written to, would come back each
    // time and ends the loop at once.
    for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; attempt++) {
        wchar_t suffix[32];
        swprintf(suffix, 32, L".partial-%08x", seed());
        temp = target + suffix;
        // CREATE_NEW fails if the name exists, so a file that is already there is never opened or
        // emptied.
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE)
        throw pack_error("cannot write " + shown_name(path) + ": " + system_message(error));
    const int slot = claim_cleanup(temp);
    bool ok = true;
    for (const output_piece &piece : pieces)
        ok = ok && write_all(h, piece.data, piece.size);
    // Data goes to disk before the move gives it the target's name.
    ok = ok && FlushFileBuffers(h);
    error = ok ? 0 : GetLastError();
    // The handle must be closed before the move or a delete, because it was opened without sharing
    // and would block both. An error here is kept only if nothing failed earlier.
    if (!CloseHandle(h) && ok) {
        ok = false;
        error = GetLastError();
    }
    try {
        // Skipped after a failed write, so that the write error is reported and not the state of
        // the target.
        if (ok)
            refuse_unless_replaceable(path);
    } catch (...) {
        DeleteFileW(temp.c_str());
        release_cleanup(slot);
        throw;
    }
    // REPLACE_EXISTING is needed for a target that exists. MOVEFILE_COPY_ALLOWED is left out: the
    // move is a rename or it fails, and never becomes a copy that could stop halfway.
    // WRITE_THROUGH returns only once the move is on disk.
    if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        error = GetLastError();
    }
    if (!ok)
        DeleteFileW(temp.c_str());
    release_cleanup(slot);
    if (!ok)
        throw pack_error("cannot write " + shown_name(path) + ": " + system_message(error));
}

void install_cleanup_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

std::vector<std::string> folder_names(const std::string &root, const std::string &relative)
{
    const std::string shown = shown_name(relative.empty() ? root : relative);
    // The search takes a pattern and not a folder, so "*" is added as the last component; a drive
    // root already has its backslash.
    std::wstring pattern = below(root, relative);
    if (pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    // FindExInfoBasic leaves out the short 8.3 names, which are not used here, and LARGE_FETCH
    // reads more entries at a time; both only make large folders faster.
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        throw pack_error("cannot read folder " + shown + ": " + system_message(GetLastError()));
    std::vector<std::string> names;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
            names.push_back(narrow(found.cFileName, wcslen(found.cFileName)));
    } while (FindNextFileW(find, &found));
    // Read before FindClose, which may change it. ERROR_NO_MORE_FILES is the normal end; anything
    // else means the list is incomplete, so it is not returned.
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES)
        throw pack_error("cannot read folder " + shown + ": " + system_message(error));
    return names;
}

entry_look look_at_entry(const std::string &root, const std::string &relative)
{
    entry_look look;
    const std::wstring path = below(root, relative);
    // The first look opens the link itself, the second one below what it leads to. An entry that
    // is no link needs no second open, as own serves for both.
    DWORD error = status_of(path, false, look.own);
    if (error != 0) {
        look.problem = system_message(error);
        look.own = file_status{};
        return look;
    }
    look.target = look.own;
    look.may_lead_elsewhere = true;
    if (look.own.kind == file_kind::symbolic_link) {
        error = status_of(path, true, look.target);
        if (error != 0) {
            // Clears whatever the failed look left, so that target reads as missing; own still
            // describes the link.
            look.target = file_status{};
            look.link = error == ERROR_CANT_RESOLVE_FILENAME ? link_end::loops
                        : is_missing(error)                                                    ? link_end::dangling
                                                                                               : link_end::unreadable;
            look.problem = system_message(error);
        }
    }
    return look;
}

namespace {

// The path of what path names with every link followed, in the \\?\ form
// that GetFinalPathNameByHandleW gives; 0 or the error.
DWORD final_path_of(const std::wstring &path, std::wstring &final_path)
{
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    std::wstring out(MAX_PATH, L'\0');
    // VOLUME_NAME_DOS asks for a drive letter or share form, and FILE_NAME_NORMALIZED for the
    // names as the volume stores them; where_link_leads relies on both paths having the same form.
    DWORD length = GetFinalPathNameByHandleW(h, out.data(), (DWORD)out.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= out.size()) {
        // Too small: length is the size it needs, with the NUL.
        out.resize(length);
        length = GetFinalPathNameByHandleW(h, out.data(), (DWORD)out.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    // Chosen before CloseHandle can change the last error. A length that still does not fit means
    // the path grew between the two calls, and is reported rather than used cut off.
    const DWORD error = length == 0 ? GetLastError() : length >= out.size() ? ERROR_BUFFER_OVERFLOW : 0;
    CloseHandle(h);
    if (error != 0)
        return error;
    out.resize(length);
    final_path = out;
    return 0;
}

// The path as a user writes it: \\?\C:\x as C:\x, \\?\UNC\s\x as \\s\x.
std::wstring without_prefix(const std::wstring &path)
{
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

} // namespace

link_destination where_link_leads(const std::string &root, const std::string &relative)
{
    link_destination where;
    std::wstring folder, target;
    DWORD error = final_path_of(system_path(root), folder);
    if (error == 0)
        error = final_path_of(below(root, relative), target);
    if (error != 0) {
        where.problem = system_message(error);
        return where;
    }
    if (folder.back() != L'\\')
        folder += L'\\';
    // Names differ in letter case only as the volume keeps them; both paths
    // come normalized from the same call.
    where.inside = target.size() > folder.size() &&
                   CompareStringOrdinal(target.data(), (int)folder.size(), folder.data(), (int)folder.size(), TRUE) ==
                       CSTR_EQUAL;
    const std::wstring shown = without_prefix(target);
    where.path = narrow(shown.data(), shown.size());
    return where;
}

std::FILE *open_entry_stream(const std::string &root, const std::string &relative, const file_identity &expected)
{
    std::FILE *file = _wfopen(below(root, relative).c_str(), L"rb");
    if (!file)
        throw pack_error("cannot open " + shown_name(relative) + ": " + strerror(errno));
    BY_HANDLE_FILE_INFORMATION info;
    // The handle still belongs to the stream, so it is only looked at here; fclose closes it.
    const HANDLE h = (HANDLE)_get_osfhandle(_fileno(file));
    // Checked on the opened file, so a link or file swapped in after the walk is found by its
    // identity, whatever its name.
    if (!GetFileInformationByHandle(h, &info) || info.dwVolumeSerialNumber != expected.volume ||
        (((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow) != expected.file) {
        fclose(file);
        throw pack_error("cannot open " + shown_name(relative) + ": it is another file than when the folder was read");
    }
    return file;
}

bool error_stream_is_terminal()
{
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, which is how redirected output is told from a
    // console.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return false;
    // The progress line rewrites itself with escape sequences.
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::vector<std::string> path_variable_folders()
{
    // The wide form: the narrow environment is in the ANSI code page.
    std::vector<std::string> folders;
    const wchar_t *path = _wgetenv(L"PATH");
    const std::wstring list = path ? path : L"";
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos)
            end = list.size();
        // C:\a;;D:\b gives two folders: the empty entry between the semicolons has end equal to
        // start and is skipped.
        if (end > start)
            folders.push_back(narrow(list.data() + start, end - start));
        start = end + 1;
    }
    return folders;
}

char16_t host_upcase_unit(char16_t unit)
{
    wchar_t in = (wchar_t)unit, out = in;
    // The invariant locale keeps the result independent of the user's language; under Turkish
    // rules, for example, "i" could map to a dotted capital. A result other than one unit leaves
    // the unit as it was.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1, nullptr, nullptr, 0) != 1)
        return unit;
    return (char16_t)out;
}

// Shared by the owner and the thread without a lock: everything is set before the thread starts,
// and after that only the event passes between them.
struct periodic_task::state {
    HANDLE stop_event = nullptr;
    HANDLE thread = nullptr;
    std::function<void()> tick;
    DWORD period_ms = 0;
};

namespace {

DWORD WINAPI run_periodic(void *argument)
{
    periodic_task::state *s = static_cast<periodic_task::state *>(argument);
    // The wait doubles as the timer: a timeout is the next tick, a set event ends the loop. The
    // period counts from the end of one tick to the start of the next.
    do
        s->tick();
    while (WaitForSingleObject(s->stop_event, s->period_ms) == WAIT_TIMEOUT);
    return 0;
}

} // namespace

void periodic_task::start(std::function<void()> tick, unsigned period_ms)
{
    stop();
    state *s = new state;
    s->tick = std::move(tick);
    s->period_ms = period_ms;
    // A manual-reset event that starts unset. It stays set once stop has signalled it, so a stop
    // that comes during a tick is seen at the next wait.
    s->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s->stop_event)
        s->thread = CreateThread(nullptr, 0, run_periodic, s, 0, nullptr);
    if (!s->thread) {
        // Without its thread the task does nothing; the packer goes on.
        if (s->stop_event)
            CloseHandle(s->stop_event);
        delete s;
        return;
    }
    // Set only once the thread exists, so running() is false after a failed start and stop has
    // nothing to wait for.
    state_ = s;
}

void periodic_task::stop()
{
    if (!state_)
        return;
    SetEvent(state_->stop_event);
    // Waits for a tick in progress, however long it takes, so tick must not call stop on its own
    // task. The handles and the state are released only after this, as the thread uses them until
    // it returns.
    WaitForSingleObject(state_->thread, INFINITE);
    CloseHandle(state_->thread);
    CloseHandle(state_->stop_event);
    delete state_;
    state_ = nullptr;
}
