// The unit-test program's entry and shared helpers. The entry creates one
// folder per run in the temporary folder and names it in an environment
// variable, which the death-test children inherit, so that every instance of
// a test works in the same scratch folder.
#include "unit_support.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "diagnostics/failure.h"

static const wchar_t run_folder_variable[] = L"LAUNCHER_UNIT_RUN_FOLDER";

bool ended_abnormally(int status)
{
    // The status comes as a signed int. The cast compares the bits, so a code with its top bit set
    // still matches.
    return (uint32_t)status == ABNORMAL_END_STATUS;
}

static void route_streams(bool keep_stdout)
{
    // Text still buffered would otherwise come out at the new destination.
    fflush(stdout);
    fflush(stderr);
    // Duplicated before anything is redirected, because the first branch points stderr at NUL and
    // then still needs its old destination for stdout.
    int captured = _dup(_fileno(stderr));
    int nul = _open("NUL", _O_WRONLY);
    if (keep_stdout) {
        _dup2(nul, _fileno(stderr));
        _dup2(captured, _fileno(stdout));
    } else {
        _dup2(nul, _fileno(stdout));
    }
}

// Death tests match only the child's stderr, so stdout is sent there and the real stderr is
// dropped. Nothing puts the streams back: the change lasts until the process ends.
void keep_only_stdout()
{
    route_streams(true);
}

void keep_only_stderr()
{
    route_streams(false);
}

std::string captured_stderr(const std::function<void()> &work)
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t file_name[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, folder);
    // With 0 as the number the call also creates the file, so the open below needs no create flag.
    GetTempFileNameW(folder, L"err", 0, file_name);
    fflush(stderr);
    int saved = _dup(_fileno(stderr));
    int file = _wopen(file_name, _O_WRONLY | _O_TRUNC | _O_BINARY);
    _dup2(file, _fileno(stderr));
    // Descriptor 2 now holds the file open by itself.
    _close(file);
    // Binary mode: the test sees the bytes as written, line ends included.
    int old_mode = _setmode(_fileno(stderr), _O_BINARY);
    work();
    // Flushed while stderr still leads to the file, or the tail of the output would miss the
    // capture.
    fflush(stderr);
    _setmode(_fileno(stderr), old_mode);
    // This also closes the last descriptor of the file, which can then be read back and deleted.
    _dup2(saved, _fileno(stderr));
    _close(saved);

    std::string text;
    FILE *in = _wfopen(file_name, L"rb");
    if (in != NULL) {
        char piece[4096];
        size_t got;
        while ((got = fread(piece, 1, sizeof piece, in)) > 0)
            text.append(piece, got);
        fclose(in);
    }
    DeleteFileW(file_name);
    return text;
}

std::string shown_elements(const std::vector<std::wstring> &elements)
{
    // The brackets keep element borders visible: the elements "a b" and "" show as [a b][].
    std::string text;
    for (const std::wstring &element : elements)
        text += "[" + narrow_text(element) + "]";
    return text;
}

std::string narrow_text(const std::wstring &text)
{
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // and embedded zeros are kept. An empty text gives size 0 and an empty result.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string result((size_t)size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &result[0], size, NULL, NULL);
    return result;
}

guarded_buffer::guarded_buffer(size_t capacity, const std::wstring &initial)
    : capacity_(capacity), units_(capacity + guard_units, guard_value)
{
    // An initial text as long as the capacity leaves no terminator, and a longer one is cut. The
    // guard units behind the capacity keep their value.
    for (size_t i = 0; i < capacity; i++)
        units_[i] = i < initial.size() ? initial[i] : 0;
}

std::wstring guarded_buffer::text() const
{
    size_t length = 0;
    // Bounded by the capacity, so a buffer without a terminator gives all its units and the guard
    // is not read as text.
    while (length < capacity_ && units_[length] != 0)
        length++;
    return std::wstring(units_.data(), length);
}

bool guarded_buffer::guard_intact() const
{
    for (size_t i = capacity_; i < units_.size(); i++)
        if (units_[i] != guard_value)
            return false;
    return true;
}

std::wstring environment_value(const wchar_t *name)
{
    std::vector<wchar_t> value(32768);
    DWORD length = GetEnvironmentVariableW(name, value.data(), (DWORD)value.size());
    // For a value that does not fit, the call returns the size needed, which is not below the
    // buffer size, so the result is empty. An absent variable also gives an empty text;
    // environment_has tells the two apart.
    return std::wstring(value.data(), length < value.size() ? length : 0);
}

bool environment_has(const wchar_t *name)
{
    // A length of 0 can also mean an empty value. Clearing the error first keeps a stale "not
    // found" from making such a variable look absent.
    SetLastError(0);
    DWORD length = GetEnvironmentVariableW(name, NULL, 0);
    return length != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

environment_guard::environment_guard(const wchar_t *name)
    : name_(name), had_value_(environment_has(name)), value_(environment_value(name))
{
}

environment_guard::~environment_guard()
{
    // NULL removes the variable, so one that was absent before does not come back as an empty one.
    // Only the process block is restored, not the copy a C runtime keeps.
    SetEnvironmentVariableW(name_.c_str(), had_value_ ? value_.c_str() : NULL);
}

argument_vector_guard::argument_vector_guard(std::vector<std::wstring> arguments)
    : arguments_(std::move(arguments)), saved_vector_(__wargv), saved_count_(__argc)
{
    // The pointers lead into the strings of arguments_, so that member must stay unchanged while
    // the vector is installed.
    for (std::wstring &argument : arguments_)
        vector_.push_back(&argument[0]);
    // The vector ends in NULL as argv does, but the count leaves it out: two arguments give three
    // pointers and a count of 2.
    vector_.push_back(NULL);
    __wargv = vector_.data();
    __argc = (int)arguments_.size();
}

argument_vector_guard::argument_vector_guard() : saved_vector_(__wargv), saved_count_(__argc)
{
    __wargv = NULL;
    __argc = 0;
}

argument_vector_guard::~argument_vector_guard()
{
    __wargv = saved_vector_;
    __argc = saved_count_;
}

bool path_exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first check a missing path would
    // pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Paths deeper than MAX_PATH need the long-path prefix.
static std::wstring long_form(const std::wstring &path)
{
    // A path that already has the prefix is kept, since remove_test_tree passes prefixed paths to
    // itself. Windows does not normalize prefixed paths, so they must be absolute and use
    // backslashes.
    return path.compare(0, 4, L"\\\\?\\") == 0 ? path : L"\\\\?\\" + path;
}

void remove_test_tree(const std::wstring &path)
{
    std::wstring target = long_form(path);
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // Windows refuses to delete a read-only file, so the attribute goes first.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(target.c_str(), attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(target.c_str());
        return;
    }
    // A directory link is not entered: its entries belong to the target. RemoveDirectoryW below
    // then removes just the link.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((target + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                // Following these two would lead back into the same folder or up into its parent.
                if (name != L"." && name != L"..")
                    remove_test_tree(target + L"\\" + name);
            } while (FindNextFileW(search, &found));
            // An open search handle would keep the directory from going away below.
            FindClose(search);
        }
    }
    RemoveDirectoryW(target.c_str());
}

static std::wstring run_folder()
{
    return environment_value(run_folder_variable);
}

void scratch_test::SetUp()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::wstring wide_name;
    // Characters such as the '/' in the names of parameterized tests cannot stand in a folder name
    // and become '_'.
    for (char c : name)
        wide_name += isalnum((unsigned char)c) || c == '.' || c == '_' ? (wchar_t)c : L'_';
    root_ = run_folder() + L"\\" + wide_name;
    // An existing folder is accepted because a death-test child runs SetUp again while its
    // parent's folder is there.
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS)
        << narrow_text(root_);
}

void scratch_test::TearDown()
{
    // A death-test child that stops before its statement must not take the
    // folder away from the parent, which is still working in it.
    if (!::testing::internal::InDeathTestChild())
        remove_test_tree(root_);
}

std::wstring scratch_test::path(const std::wstring &relative) const
{
    return root_ + L"\\" + relative;
}

void scratch_test::make_directory(const std::wstring &relative) const
{
    std::wstring directory_path = path(relative);
    // Only the last level is created, so parents must be made first. A failed assertion returns
    // from this helper alone; the calling test goes on with the failure recorded.
    ASSERT_TRUE(CreateDirectoryW(directory_path.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS)
        << narrow_text(directory_path);
}

void scratch_test::make_file(const std::wstring &relative, const std::string &contents) const
{
    std::wstring file_path = path(relative);
    // Replaces an existing file. The handle shares nothing, so the file cannot be opened again
    // until it is closed below.
    HANDLE file = CreateFileW(file_path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow_text(file_path);
    DWORD written = 0;
    WriteFile(file, contents.data(), (DWORD)contents.size(), &written, NULL);
    CloseHandle(file);
}

int wmain(int argc, wchar_t **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The first instance makes the run's folder; death-test children find it
    // named in the environment they inherit.
    bool owns_run_folder = !environment_has(run_folder_variable);
    if (owns_run_folder) {
        wchar_t temporary[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temporary);
        wchar_t name[64];
        // The process id and the tick count keep the folders of separate runs apart.
        swprintf(name, 64, L"launcher_unit_%lu_%llu", GetCurrentProcessId(),
                 (unsigned long long)GetTickCount64());
        std::wstring folder = std::wstring(temporary) + name;
        if (!CreateDirectoryW(folder.c_str(), NULL)) {
            fprintf(stderr, "cannot create the run folder %s\n", narrow_text(folder).c_str());
            return 1;
        }
        // Must come before the tests run, since a child gets its copy of the environment when it
        // is started.
        SetEnvironmentVariableW(run_folder_variable, folder.c_str());
    }
    int result = RUN_ALL_TESTS();
    // Only the instance that made the folder removes it; a child doing so would take it from its
    // parent.
    if (owns_run_folder)
        remove_test_tree(run_folder());
    return result;
}
