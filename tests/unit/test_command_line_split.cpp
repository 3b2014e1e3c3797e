// The launcher's command-line splitter: the rules of the system's splitter
// in exact texts (element 0 unescaped, backslashes before a quotation mark,
// runs of quotation marks, separators), the empty line, and buffers too
// small. tests/fuzzwin compares it with the system's over generated lines.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "paths/command_line_split.h"
#include "unit_support.h"

namespace {

std::vector<std::wstring> split(const wchar_t *line)
{
    static wchar_t text[SPLIT_TEXT_UNITS];
    static wchar_t *elements[SPLIT_ELEMENTS_MAX];
    int count = split_command_line(line, text, ARRAYSIZE(text), elements, ARRAYSIZE(elements));
    std::vector<std::wstring> result;
    for (int i = 0; i < count; i++)
        result.push_back(elements[i]);
    EXPECT_EQ(count >= 0 ? elements[count] : NULL, nullptr) << "no null pointer after the last element";
    return result;
}

} // namespace

TEST(command_line_split, rules_of_the_system_splitter)
{
    const struct {
        const wchar_t *line;
        std::vector<std::wstring> expected;
    } cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"prog \t a\t\tb  ", {L"prog", L"a", L"b"}},
        // Element 0 ends at its closing quotation mark and knows no escape;
        // what follows the mark at once is the next element.
        {L"\"C:\\Program Files\\x.exe\" a", {L"C:\\Program Files\\x.exe", L"a"}},
        {L"\"C:\\dir\\\"x a", {L"C:\\dir\\", L"x", L"a"}},
        {L"C:\\a\"b c", {L"C:\\a\"b", L"c"}},
        {L" a b", {L"", L"a", L"b"}},
        // Backslashes count only before a quotation mark.
        {L"p a\\b\\\\c", {L"p", L"a\\b\\\\c"}},
        {L"p a\\\"b", {L"p", L"a\"b"}},
        {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
        {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
        {L"p \"a b\\\\\" c", {L"p", L"a b\\", L"c"}},
        // Quotation marks group, and an empty group is an element.
        {L"p \"\" x", {L"p", L"", L"x"}},
        {L"p a\"b c\"d e", {L"p", L"ab cd", L"e"}},
        // In a run of quotation marks, each third one is a literal mark.
        {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
        {L"p \"\"\"a b\"\"\"", {L"p", L"\"a", L"b\""}},
        {L"p \"\"\"\"", {L"p", L"\""}},
        // Line feed and vertical tab are no separators.
        {L"p a\nb c\vd", {L"p", L"a\nb", L"c\vd"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.line), c.expected) << "line [" << narrow_text(c.line) << "] gave " << shown_elements(split(c.line));
}

TEST(command_line_split, empty_line_names_the_program)
{
    wchar_t self[MAX_PATH * 4];
    ASSERT_NE(GetModuleFileNameW(NULL, self, ARRAYSIZE(self)), 0u);
    EXPECT_EQ(split(L""), std::vector<std::wstring>{self});
}

// Every element and every unit of text must fit: one unit or one pointer
// short, the split fails and writes nothing beyond what it was given.
TEST(command_line_split, buffers_too_small_fail_the_split)
{
    const wchar_t *line = L"prog ab \"c d\"";
    // prog, ab and c d with their NULs: 12 units; three elements and the
    // null pointer: 4 pointers.
    wchar_t text[13];
    wchar_t *elements[5];
    const struct {
        size_t text_units;
        size_t pointers;
        int expected;
    } cases[] = {{12, 4, 3}, {11, 4, -1}, {12, 3, -1}, {12, 0, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.text_units) + " units, " + std::to_string(c.pointers) + " pointers");
        wmemset(text, L'#', ARRAYSIZE(text));
        EXPECT_EQ(split_command_line(line, text, c.text_units, elements, c.pointers), c.expected);
        EXPECT_EQ(text[c.text_units], L'#') << "written beyond the text's capacity";
    }
}
