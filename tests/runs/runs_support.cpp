// The shared pieces of runs_support.h, and the program's entry: the tests,
// or a helper role when the first argument is "role".
#include "tests/runs/runs_support.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "platform/system_calls.h"

// The decoder library's own XXH64 (zstd builds xxhash under its prefix).
extern "C" unsigned long long ZSTD_XXH64(const void *input, size_t length, unsigned long long seed);

// The zstd format's limit for one block, 128 KiB; content one byte longer needs a second block.
static const size_t RAW_BLOCK_MAX = 128 * 1024;

// Appends the low bytes of value, lowest first, and drops the rest: 0x0102 written in 3 bytes
// becomes 02 01 00.
static void put_le(std::string &out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out += (char)(value >> (8 * i));
}

// The layout is 4 bytes of magic, 1 of descriptor, 4 of content size, then blocks with a 3-byte
// header each. So the content starts at offset 12, and the content of a second block at 12 +
// 131072 + 3 = 131087.
std::string zstd_raw_frame(const std::string &content, bool checksum)
{
    std::string out = "\x28\xB5\x2F\xFD";
    // 0x80 selects the 4-byte content size, 0x20 a single segment, which leaves no window byte
    // before the size, and 0x04 announces the checksum: 0xA4 with it, 0xA0 without.
    out += (char)(0x80 | 0x20 | (checksum ? 0x04 : 0));
    put_le(out, content.size(), 4);
    size_t at = 0;
    // The test comes after the body so that empty content still gets one block, of size 0 and
    // marked last; a frame must have a last block.
    do {
        size_t size = content.size() - at < RAW_BLOCK_MAX ? content.size() - at : RAW_BLOCK_MAX;
        bool last = at + size == content.size();
        // Bit 0 marks the last block, bits 1 and 2 hold the type, and the size starts at bit 3. A
        // last block of 5 bytes has the header 5 * 8 + 1 = 41, stored as 29 00 00.
        put_le(out, (uint64_t)(size << 3) | (last ? 1 : 0), 3); // type 0: raw
        out.append(content, at, size);
        at += size;
    } while (at < content.size());
    if (checksum)
        put_le(out, ZSTD_XXH64(content.data(), content.size(), 0) & 0xFFFFFFFFu, 4);
    return out;
}

std::string pattern_bytes(size_t count)
{
    std::string bytes(count, '\0');
    // The shifts and xors below would keep a zero state at zero for good, so the seed must not be
    // 0. A shorter result is the beginning of a longer one.
    uint32_t x = 0x12345678;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = (char)x;
    }
    return bytes;
}

sweep_limits unhurried_sweep_limits()
{
    sweep_limits limits;
    default_sweep_limits(&limits);
    // Set after the defaults are filled in, so that the other limits stay those of a real start.
    // This is ten minutes.
    limits.budget_ms = 600000;
    return limits;
}

run_identity test_identity(const wchar_t *build_tag)
{
    run_identity identity;
    // A fatal assertion needs a void function, so the failure is only recorded and the caller
    // still gets the identity.
    if (!make_run_identity(build_tag, &identity))
        ADD_FAILURE() << "make_run_identity failed: error " << GetLastError();
    return identity;
}

// With the defaults, pid 42 gives onefile_42_123456_AbCdEfGh-_0. The same pid gives the same name
// again, so a second folder for it needs another time or token.
std::wstring run_folder_name(DWORD pid, const wchar_t *time_us, const wchar_t *token)
{
    return L"onefile_" + std::to_wstring(pid) + L"_" + time_us + L"_" + token;
}

std::string narrow(const std::wstring &text)
{
    // The first call only measures. The length is passed explicitly, so no terminating null is
    // counted; empty text yields 0 and an empty string.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string out((size_t)bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), out.data(), bytes, NULL, NULL);
    return out;
}

// A folder that is already there is a test failure too, and the parent must exist.
void make_folder(const std::wstring &path)
{
    if (!CreateDirectoryW(path.c_str(), NULL))
        ADD_FAILURE() << "CreateDirectoryW " << narrow(path) << ": error " << GetLastError();
}

void write_file(const std::wstring &path, const std::string &bytes)
{
    // Replaces an existing file; share mode 0 keeps others from opening it until it is closed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << narrow(path) << ": error " << GetLastError();
        return;
    }
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL) || written != bytes.size())
        ADD_FAILURE() << "cannot write " << narrow(path);
    CloseHandle(file);
}

bool path_exists(const std::wstring &path)
{
    // An entry whose attributes cannot be read counts as absent, whatever the error.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void remove_test_tree(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // Windows refuses to delete a read-only file or folder, so the attribute goes first.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // A link to a folder skips the listing, so that RemoveDirectoryW takes away the link and what
    // it points to keeps its content.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name != L"." && name != L"..")
                    remove_test_tree(path + L"\\" + name);
            } while (FindNextFileW(search, &found));
            // Closed before the folder is removed, because an open search handle would hold it.
            FindClose(search);
        }
    }
    RemoveDirectoryW(path.c_str());
}

HANDLE make_held_folder(const std::wstring &path)
{
    // The caller owns the handle and closes it; the folder counts as held until then.
    HANDLE hold = system_call_defaults.create_held_directory(path.c_str(), NULL);
    if (hold == INVALID_HANDLE_VALUE)
        ADD_FAILURE() << "cannot make " << narrow(path) << ": error " << GetLastError();
    return hold;
}

void make_dead_run_folder(const std::wstring &path, const run_identity &identity)
{
    HANDLE hold = make_held_folder(path);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(mark_run_folder(path.c_str(), hold, &identity)) << narrow(path);
    write_file(path + L"\\app.dll", "application");
    make_folder(path + L"\\data");
    write_file(path + L"\\data\\greeting.txt", "hello");
    // Closed last: up to here the folder is held as a live run's is, and losing the hold is what
    // leaves it as a dead one.
    CloseHandle(hold);
}

static uint64_t fnv1a(const std::string &bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        // Without the cast a signed char such as 0x80 would be sign-extended and change the upper
        // bits of the hash as well.
        hash ^= (unsigned char)c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static std::string file_bytes(const std::wstring &path)
{
    // Sharing for writing lets a file be read while another handle has it open to write. A link is
    // opened itself, not its target.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return "<unreadable>";
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, NULL) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

// Records the entry at relative, then recurses into folders. The root has the empty name, a file
// below it one like data\greeting.txt.
static void snapshot_into(const std::wstring &root, const std::wstring &relative, tree_snapshot &out)
{
    std::wstring path = relative.empty() ? root : root + L"\\" + relative;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        // An entry that cannot be queried is recorded, not skipped, so that a vanished root or
        // file shows up as a difference between snapshots.
        out[relative] = "<missing>";
        return;
    }
    char line[160];
    // The low half of each time is padded to 8 digits, so that halves 1 and 2 read 100000002 and
    // not 12.
    snprintf(line, sizeof line, "attributes=%lx size=%lu created=%lx%08lx written=%lx%08lx", data.dwFileAttributes,
             data.nFileSizeLow, data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime,
             data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
    std::string entry = line;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        entry += " fnv=" + std::to_string(fnv1a(file_bytes(path)));
        out[relative] = entry;
        return;
    }
    out[relative] = entry;
    // A linked folder is recorded as an entry, but what lies behind it is not part of the tree.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            snapshot_into(root, relative.empty() ? name : relative + L"\\" + name, out);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

tree_snapshot snapshot(const std::wstring &root)
{
    tree_snapshot out;
    snapshot_into(root, L"", out);
    return out;
}

role_process::role_process(const std::wstring &arguments, DWORD creation_flags)
{
    // Both ends of each pipe start out inheritable, and ours are then taken back. If the child
    // inherited our writing end of its input, close_input could never bring that input to its end.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE child_input = NULL, child_output = NULL;
    if (!CreatePipe(&child_input, &input_, &inheritable, 0) || !CreatePipe(&output_, &child_output, &inheritable, 0)) {
        ADD_FAILURE() << "CreatePipe: error " << GetLastError();
        return;
    }
    // Our ends stay here.
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH + 1];
    GetModuleFileNameW(NULL, self, MAX_PATH + 1);
    std::wstring line = L"\"" + std::wstring(self) + L"\" role " + arguments;
    // CreateProcessW may write to its command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> mutable_line(line.begin(), line.end());
    mutable_line.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = child_output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    // The members are set only on success, so started() tells whether there is a process. With
    // CREATE_SUSPENDED the caller can bind it to a job first and then resume thread().
    if (CreateProcessW(self, mutable_line.data(), NULL, NULL, TRUE, creation_flags, NULL, NULL, &startup, &info)) {
        process_ = info.hProcess;
        thread_ = info.hThread;
        pid_ = info.dwProcessId;
    } else {
        ADD_FAILURE() << "CreateProcessW: error " << GetLastError();
    }
    // Our copies of the child's ends must go, or the output would never end for read_line.
    // Processes the role starts with inherited handles keep it open too.
    CloseHandle(child_input);
    CloseHandle(child_output);
}

role_process::~role_process()
{
    if (process_ != NULL) {
        // A zero wait only asks whether it still runs. Termination is asynchronous, so the second
        // wait makes sure that its handles are released before the test goes on.
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, PROCESS_END_LIMIT_MS);
        }
        CloseHandle(process_);
        CloseHandle(thread_);
    }
    if (input_ != NULL)
        CloseHandle(input_);
    if (output_ != NULL)
        CloseHandle(output_);
}

std::string role_process::read_line(DWORD timeout_ms)
{
    ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        // Lines already read come first, since one read may bring several: after "bound 1" and
        // "child 52" arrive together, the second call returns "child 52" without touching the
        // pipe.
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        DWORD available = 0;
        // ReadFile would block on an empty pipe and ignore the deadline, so the pipe is peeked at
        // first. Peeking fails once the last writer is gone, which ends the output.
        if (!PeekNamedPipe(output_, NULL, 0, NULL, &available, NULL))
            return "";
        if (available == 0) {
            if (GetTickCount64() > deadline)
                return "";
            Sleep(5);
            continue;
        }
        char buffer[512];
        DWORD read = 0;
        if (!ReadFile(output_, buffer, available < sizeof buffer ? available : (DWORD)sizeof buffer, &read, NULL))
            return "";
        pending_.append(buffer, read);
    }
}

void role_process::send(const std::string &bytes)
{
    DWORD written = 0;
    WriteFile(input_, bytes.data(), (DWORD)bytes.size(), &written, NULL);
}

void role_process::close_input()
{
    if (input_ != NULL)
        CloseHandle(input_);
    // Cleared so that a second call or the destructor does not close the handle again.
    input_ = NULL;
}

DWORD value_after(const std::string &line, const std::string &key)
{
    // The blank is part of the match at the start of the line: for the key "child", "child 42"
    // gives 42 and "grandchild 42" gives 0, as does the empty line of a timeout.
    if (line.compare(0, key.size() + 1, key + " ") != 0)
        return 0;
    return (DWORD)strtoul(line.c_str() + key.size() + 1, NULL, 10);
}

opened_process::opened_process(DWORD pid)
{
    // The rights serve waiting, the job query and the termination in the destructor. Once open,
    // the handle keeps the id from being reused.
    handle_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    EXPECT_NE(handle_, (HANDLE)NULL) << "OpenProcess " << pid << ": error " << GetLastError();
}

opened_process::~opened_process()
{
    if (handle_ != NULL) {
        TerminateProcess(handle_, 1);
        CloseHandle(handle_);
    }
}

// The launcher's child, started by launch_child from a test.
static int play_child(const std::wstring &role)
{
    // The path is all that follows the blank after the code, so it may contain blanks itself. The
    // code is returned on a timeout as well.
    if (role.rfind(L"exit-when ", 0) == 0) {
        wchar_t *end = NULL;
        unsigned long code = wcstoul(role.c_str() + 10, &end, 10);
        std::wstring path = *end == L' ' ? std::wstring(end + 1) : std::wstring();
        ULONGLONG started = GetTickCount64();
        while (!path_exists(path) && GetTickCount64() - started < PROCESS_END_LIMIT_MS)
            Sleep(5);
        return (int)code;
    }
    if (role.rfind(L"exit ", 0) == 0) {
        unsigned long code = 0, sleep_ms = 0;
        swscanf(role.c_str() + 5, L"%lu %lu", &code, &sleep_ms);
        Sleep(sleep_ms);
        return (int)code;
    }
    if (role.rfind(L"touch ", 0) == 0) {
        write_file(role.substr(6), "ran");
        return 0;
    }
    return 3;
}

int wmain(int argc, wchar_t **argv)
{
    wchar_t child_role[MAX_PATH * 2];
    DWORD units = GetEnvironmentVariableW(RUNS_CHILD_VARIABLE, child_role, MAX_PATH * 2);
    // A value that does not fit returns the size it needs, so only a smaller count means that
    // child_role is filled. This comes before the arguments, which are the parent's here and would
    // start the tests or a role again.
    if (units > 0 && units < MAX_PATH * 2)
        return play_child(child_role);
    // run_role reads argv[2] without a check, so three arguments are required here.
    if (argc >= 3 && wcscmp(argv[1], L"role") == 0)
        return run_role(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

BOOL WINAPI volume_without_access_control(HANDLE file, LPWSTR name, DWORD name_size, LPDWORD serial,
                                          LPDWORD component_length, LPDWORD flags, LPWSTR file_system,
                                          DWORD file_system_size)
{
    BOOL read = system_call_defaults.GetVolumeInformationByHandleW(file, name, name_size, serial, component_length,
                                                                   flags, file_system, file_system_size);
    // The flags are an optional output and hold a value only after success; a failed query passes
    // through unchanged.
    if (read && flags != NULL)
        *flags &= ~(DWORD)FILE_PERSISTENT_ACLS;
    return read;
}
