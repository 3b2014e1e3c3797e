// The child's command line: written back with the quoting that the system's
// splitter undoes, exact texts for the quoting rules, and the 32767-unit limit,
// past which the launch fails as the system fails a command line too long.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "diagnostics/failure_table.h"
#include "launcher/child_launch.h"
#include "unit_support.h"

namespace {

// Runs the builder and returns a copy of child_command_line, the one shared result, so a later
// call cannot change a text already returned. The arguments come by value because the builder
// takes non-const pointers.
std::wstring rebuilt(std::vector<std::wstring> arguments)
{
    std::vector<wchar_t *> vector;
    // The loop goes by reference: the stored pointers must point into `arguments`, which outlives
    // the call, and not into a loop copy. For an empty string, &argument[0] still points at its
    // NUL.
    for (std::wstring &argument : arguments)
        vector.push_back(&argument[0]);
    // The null pointer ends the vector as in argv, and the count passed next leaves it out.
    vector.push_back(NULL);
    build_child_command_line(vector.data(), (int)arguments.size());
    return child_command_line;
}

std::vector<std::wstring> split(const std::wstring &command_line)
{
    int count = 0;
    wchar_t **vector = CommandLineToArgvW(command_line.c_str(), &count);
    std::vector<std::wstring> arguments;
    // When the splitter fails, the list stays empty and the caller's comparison reports it.
    for (int i = 0; vector != NULL && i < count; i++)
        arguments.push_back(vector[i]);
    // One allocation holds both the pointers and the texts, so the elements are copied before this
    // single release.
    LocalFree(vector);
    return arguments;
}

} // namespace

TEST(child_command_line, system_splitter_gives_the_arguments_back)
{
    // Element 0 is a path without quotation marks in each case, because the system's splitter
    // knows no escape for them there.
    const std::vector<std::vector<std::wstring>> cases = {
        {L"C:\\Apps\\tool.exe"},
        {L"C:\\Program Files\\Tool\\tool.exe", L"plain"},
        {L"C:\\Apps\\tool.exe", L"", L"", L"x"},
        {L"C:\\Apps\\tool.exe", L"with blank", L"\twith tab", L"trailing blank "},
        {L"C:\\Apps\\tool.exe", L"say \"hi\"", L"\"", L"\"\"", L"a\"b\"c"},
        {L"C:\\Apps\\tool.exe", L"a\\\\\"b", L"\\\"", L"\\\\\\\" x"},
        {L"C:\\Apps\\tool.exe", L"ends in \\", L"ends in two \\\\", L"C:\\dir with blank\\"},
        {L"C:\\Apps\\tool.exe", L"C:\\plain\\path\\", L"\\\\server\\share", L"back\\\\slashes"},
        {L"C:\\Apps\\tool.exe", L"line\nfeed", L"vertical\vtab", L"x\ny z"},
        {L"C:\\Apps\\tool.exe", L"d\u00e9j\u00e0 vu", L"\u65e5\u672c\u8a9e", L"\U0001F600 smile", L"\u00a0nbsp"},
        {L"C:\\Program Files\\Tool\\tool.exe", L"--flag=\"quoted value\"", L"/opt:a b", L"%PATH%", L"^&|<>"},
    };
    for (const auto &arguments : cases) {
        std::wstring command_line = rebuilt(arguments);
        EXPECT_EQ(split(command_line), arguments)
            << "arguments " << shown_elements(arguments) << " gave " << narrow_text(command_line);
    }
}

TEST(child_command_line, quoting_rules_give_these_texts)
{
    // Backslashes double only before a quotation mark, be it the argument's own or the closing
    // one: in a\\"b the two become four, and a fifth escapes the mark. A trailing backslash in an
    // argument that needs no quoting stays single.
    const struct {
        std::vector<std::wstring> arguments;
        const wchar_t *expected;
    } cases[] = {
        {{}, L""},
        {{L"C:\\Apps\\tool.exe", L"back\\slash", L"\\\\server\\share\\"}, L"C:\\Apps\\tool.exe back\\slash \\\\server\\share\\"},
        {{L"C:\\Program Files\\tool.exe"}, L"\"C:\\Program Files\\tool.exe\""},
        {{L"x", L""}, L"x \"\""},
        {{L"x", L"a b\\c"}, L"x \"a b\\c\""},
        {{L"x", L"a b\\"}, L"x \"a b\\\\\""},
        {{L"x", L"a b\\\\"}, L"x \"a b\\\\\\\\\""},
        {{L"x", L"say \"hi\""}, L"x \"say \\\"hi\\\"\""},
        {{L"x", L"a\\\\\"b"}, L"x \"a\\\\\\\\\\\"b\""},
        {{L"x", L"tab\there"}, L"x \"tab\there\""},
        {{L"x", L"line\nfeed"}, L"x \"line\nfeed\""},
        {{L"x", L"vertical\vtab"}, L"x \"vertical\vtab\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rebuilt(c.arguments), c.expected) << shown_elements(c.arguments);
    }
}

TEST(child_command_line, limit_of_32767_units)
{
    // No quoting needed: the element's own length counts.
    EXPECT_EQ(rebuilt({std::wstring(32767, L'a')}).size(), 32767u);
    // Two quotation marks around an element with a blank.
    std::wstring with_blank(32765, L'b');
    // The blank replaces a letter, so the length stays 32765 and only the two quotation marks are
    // added.
    with_blank[100] = L' ';
    EXPECT_EQ(rebuilt({with_blank}).size(), 32767u);
    // Doubled trailing backslashes count: 2 quotation marks, 2 units, 2 x 16381.
    EXPECT_EQ(rebuilt({L"a " + std::wstring(16381, L'\\')}).size(), 32766u);
    // 16384 letters and 16383 separating blanks make 32767.
    EXPECT_EQ(rebuilt(std::vector<std::wstring>(16384, L"a")).size(), 32767u);
    // A shorter command line after a longer one is built from the start.
    EXPECT_EQ(rebuilt({L"x", L"y"}), L"x y");

    // The smallest steps past the limit: 32768 units for each of the first three, and 16385 +
    // 16384 = 32769 for the separators.
    const struct {
        const char *label;
        std::vector<std::wstring> arguments;
    } too_long[] = {
        {"one element of 32768 units", {std::wstring(32768, L'a')}},
        {"quotation marks pass the limit", {with_blank + L"b"}},
        {"doubled trailing backslashes pass the limit", {L"a " + std::wstring(16382, L'\\')}},
        {"separators pass the limit", std::vector<std::wstring>(16385, L"a")},
    };
    const std::string refusal = os_error_line(failure_table[FAILURE_LAUNCH_CHILD].text, ERROR_FILENAME_EXCED_RANGE);
    for (const auto &c : too_long) {
        SCOPED_TRACE(c.label);
        // The refusal ends the process, so each case runs in a death test, which checks both the
        // exit code and the error line.
        EXPECT_EXIT(rebuilt(c.arguments), ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE), exactly(refusal));
    }
}
