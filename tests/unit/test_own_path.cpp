// Canonical paths: the final path of an existing file without the long-path
// prefix, texts left alone when they cannot be resolved, the short directory
// part with the long last component, and the own executable's cached forms.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <string>

#include "paths/own_path.h"
#include "paths/text.h"
#include "unit_support.h"

namespace {

// Works in place: the text goes into a buffer of capacity units, canonicalise_path rewrites it
// there, and what the buffer then holds is the result. The guard check turns a write past the
// capacity into a failure that names the text.
std::wstring canonical(const std::wstring &text, bool resolve, size_t capacity = 4096)
{
    guarded_buffer buffer(capacity, text);
    canonicalise_path(buffer.data(), capacity, resolve);
    EXPECT_TRUE(buffer.guard_intact()) << narrow_text(text);
    return buffer.text();
}

// The same frame as canonical, for shorten_directory_part, which works in place too.
std::wstring shortened(const std::wstring &text, size_t capacity = 4096)
{
    guarded_buffer buffer(capacity, text);
    shorten_directory_part(buffer.data(), capacity);
    EXPECT_TRUE(buffer.guard_intact()) << narrow_text(text);
    return buffer.text();
}

// The expected short form is asked of the system and not spelled out, since it depends on the
// volume whether short names exist and what they are.
std::wstring short_form(const std::wstring &path)
{
    wchar_t result[4096];
    DWORD length = GetShortPathNameW(path.c_str(), result, ARRAY_UNITS(result));
    EXPECT_GT(length, 0u) << narrow_text(path);
    return std::wstring(result, length);
}

} // namespace

class own_path_test : public scratch_test {};

// Two ways to the same outcome: the first three cases do not ask for resolving, the last four ask
// for it but name something that does not open as a file. The long-path prefix stays on in both,
// so it comes off only after a successful resolve.
TEST_F(own_path_test, texts_that_are_not_resolved_stay_as_they_are)
{
    make_file(L"present.txt");
    const struct {
        std::wstring text;
        bool resolve;
    } cases[] = {
        {L"\\\\?\\" + path(L"present.txt"), false},
        {L"\\\\?\\UNC\\server\\share\\file.txt", false},
        {L"relative\\name.txt", false},
        {L"\\\\?\\" + path(L"missing.txt"), true},
        {L"\\\\?\\UNC\\server\\share\\file.txt", true},
        {path(L"missing.txt"), true},
        // A directory does not open without backup semantics.
        {L"\\\\?\\" + root(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.text) + (c.resolve ? " with resolve" : " without resolve"));
        EXPECT_EQ(canonical(c.text, c.resolve), c.text);
    }
}

TEST_F(own_path_test, existing_file_resolves_to_its_drive_path)
{
    make_file(L"present.txt");
    std::wstring file = path(L"present.txt");
    EXPECT_EQ(canonical(file, true), file);
    // The prefix that the test above sees kept on a missing file is gone here, as this file opens.
    EXPECT_EQ(canonical(L"\\\\?\\" + file, true), file);
}

TEST_F(own_path_test, another_drive_letter_for_the_same_file_resolves_alike)
{
    // Wine maps the drive Z: to the host's root, so every file also has a
    // second path through Z:.
    typedef char *(__cdecl * unix_name_function)(const wchar_t *path);
    // Looked up at run time because only Wine's kernel32.dll exports it; elsewhere the lookup
    // gives NULL and the test is skipped.
    auto unix_name = (unix_name_function)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                                                 "wine_get_unix_file_name");
    if (unix_name == NULL)
        GTEST_SKIP() << "no second drive letter for the same file is known on this system";
    make_file(L"present.txt");
    std::wstring file = path(L"present.txt");
    char *host_path = unix_name(file.c_str());
    ASSERT_NE(host_path, nullptr);
    std::wstring through_z = L"Z:";
    // /home/x becomes Z:\home\x. The cast through unsigned char keeps bytes above 127 from turning
    // into negative values on their way to wchar_t.
    for (const char *c = host_path; *c != 0; c++)
        through_z += *c == '/' ? L'\\' : (wchar_t)(unsigned char)*c;
    // Wine allocates the name on the process heap and leaves it to the caller to free.
    HeapFree(GetProcessHeap(), 0, host_path);
    if (!path_exists(through_z))
        GTEST_SKIP() << "the drive Z: does not lead to the host's root here";
    // With two equal spellings the comparison below would hold without any resolving.
    ASSERT_NE(through_z, file);
    EXPECT_EQ(canonical(through_z, true), canonical(file, true));
}

TEST_F(own_path_test, file_through_a_symbolic_link_resolves_to_the_target)
{
    make_file(L"target.txt");
    std::wstring link = path(L"link.txt");
    BOOL made = CreateSymbolicLinkW(link.c_str(), path(L"target.txt").c_str(), 0);
    if (!made)
        GTEST_SKIP() << "CreateSymbolicLinkW failed with error " << GetLastError();
    // A reported success is not enough here, so the link itself is looked for before anything is
    // expected of it.
    if (!path_exists(link))
        GTEST_SKIP() << "CreateSymbolicLinkW reported success but no link exists (Wine does not make them)";
    EXPECT_EQ(canonical(link, true), path(L"target.txt"));
}

TEST_F(own_path_test, final_path_must_fit_the_buffer)
{
    make_file(L"present.txt");
    std::wstring file = path(L"present.txt");
    // The final path carries the four units of the long-path prefix and a
    // terminator until the prefix is taken off.
    EXPECT_EQ(canonical(file, true, file.size() + 5), file);
    // For a path of 20 units the final path takes 24 and its terminator one more: 25 is enough
    // above, and 24 here ends the process instead of giving a cut path.
    EXPECT_EXIT(canonical(file, true, file.size() + 4), ended_abnormally, exactly(""));
    // A text as long as the capacity has no terminator inside it.
    EXPECT_EXIT(canonical(L"abcd", false, 4), ended_abnormally, exactly(""));
}

TEST_F(own_path_test, directory_part_becomes_short_and_the_last_component_stays_long)
{
    make_directory(L"Long Directory Name");
    make_directory(L"Long Directory Name\\another long folder");
    std::wstring deeper = path(L"Long Directory Name\\another long folder");
    std::wstring short_deeper = short_form(deeper);

    // Only the directory has to exist, not the last component, which may also be empty after a
    // trailing backslash. Without a backslash, or with a directory that is not there, the text
    // stays as it is.
    const struct {
        std::wstring text;
        std::wstring expected;
    } cases[] = {
        {deeper + L"\\a long file name.txt", short_deeper + L"\\a long file name.txt"},
        {deeper + L"\\not there yet.txt", short_deeper + L"\\not there yet.txt"},
        {deeper + L"\\", short_deeper + L"\\"},
        {L"NoBackslashAnywhere", L"NoBackslashAnywhere"},
        {L"Q:\\missing folder\\file name.txt", L"Q:\\missing folder\\file name.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.text));
        EXPECT_EQ(shortened(c.text), c.expected);
    }
    if (short_deeper == deeper)
        std::printf("note: this volume gives no short names, so the directory part kept its long form\n");
}

TEST(own_executable_path, each_form_is_computed_once_and_matches_the_role_decision)
{
    wchar_t module[4097];
    DWORD length = GetModuleFileNameW(NULL, module, ARRAY_UNITS(module));
    ASSERT_GT(length, 0u);
    // Keeps the backslash, as in \tool.exe, so that the comparison of endings below covers the
    // whole last component and not just the tail of a longer name.
    std::wstring module_name = std::wstring(module, length).substr(std::wstring(module, length).rfind(L'\\'));

    const wchar_t *plain = own_executable_path(false);
    const wchar_t *resolved = own_executable_path(true);
    // Pointers are compared, not texts: a second call must hand out the same storage, and the two
    // forms must not share one.
    EXPECT_EQ(own_executable_path(false), plain);
    EXPECT_EQ(own_executable_path(true), resolved);
    EXPECT_NE(plain, resolved);

    std::wstring plain_text = plain;
    // Guards the subtraction below, which would wrap around for a shorter text and make substr
    // throw.
    ASSERT_GE(plain_text.size(), module_name.size());
    EXPECT_EQ(plain_text.substr(plain_text.size() - module_name.size()), module_name);
    EXPECT_NE(std::wstring(resolved).compare(0, 4, L"\\\\?\\"), 0) << narrow_text(resolved);

    // The role decision brings another process's image path into the same
    // form; for this very process it must compare equal.
    wchar_t image[2048];
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    DWORD image_length = K32GetModuleFileNameExW(process, NULL, image, ARRAY_UNITS(image));
    CloseHandle(process);
    ASSERT_GT(image_length, 0u);
    // Resolving comes first because it replaces the whole text with the final path; a directory
    // part shortened before that would be lost.
    canonicalise_path(image, ARRAY_UNITS(image), true);
    shorten_directory_part(image, ARRAY_UNITS(image));
    EXPECT_STREQ(image, resolved);
}
