// The bounded-append rule with both append operations, and environment
// access: names at their length limit, empty and longest values, removal,
// and every C runtime in the process kept in step.
#include <gtest/gtest.h>
#include <windows.h>
#include <locale.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "paths/environment.h"
#include "paths/text.h"
#include "unit_support.h"

namespace {

struct append_case {
    const char *label;
    size_t capacity;
    std::wstring initial; // fills the buffer; without a terminator when it is as long as the capacity
    const char *source;   // ASCII, appended by both operations
    bool fits;
};

const append_case append_cases[] = {
    {"source fills the buffer exactly", 8, L"abc", "defg", true},
    {"one unit more than the room", 8, L"abc", "defgh", false},
    {"empty source into a full buffer", 8, L"abcdefg", "", true},
    {"one unit into a full buffer", 8, L"abcdefg", "x", false},
    {"whole copy of N-1 units into an empty buffer", 5, L"", "wxyz", true},
    {"whole copy of N units into an empty buffer", 5, L"", "vwxyz", false},
    {"empty source into a capacity of one", 1, L"", "", true},
    {"buffer without a terminator, empty source", 4, L"abcd", "", false},
    {"buffer without a terminator, some source", 4, L"abcd", "e", false},
};

std::wstring widen_ascii(const char *text)
{
    return std::wstring(text, text + strlen(text));
}

void append_both_ways(const append_case &c, bool ascii, guarded_buffer &buffer)
{
    if (ascii)
        append_ascii_to_wide(buffer.data(), c.source, c.capacity);
    else
        append_wide(buffer.data(), widen_ascii(c.source).c_str(), c.capacity);
}

} // namespace

TEST(bounded_append, appends_what_fits_and_ends_abnormally_past_the_capacity)
{
    for (const append_case &c : append_cases) {
        for (bool ascii : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (ascii ? " (append_ascii_to_wide)" : " (append_wide)"));
            if (c.fits) {
                guarded_buffer buffer(c.capacity, c.initial);
                append_both_ways(c, ascii, buffer);
                EXPECT_EQ(buffer.text(), c.initial + widen_ascii(c.source));
                EXPECT_EQ(buffer.data()[buffer.text().size()], 0);
                EXPECT_TRUE(buffer.guard_intact());
            } else {
                EXPECT_EXIT(
                    {
                        guarded_buffer buffer(c.capacity, c.initial);
                        append_both_ways(c, ascii, buffer);
                    },
                    ended_abnormally, exactly(""));
            }
        }
    }
}

TEST(bounded_append, missing_source_ends_abnormally)
{
    wchar_t buffer[8] = {0};
    EXPECT_EXIT(append_wide(buffer, NULL, ARRAY_UNITS(buffer)), ended_abnormally, exactly(""));
    EXPECT_EXIT(append_ascii_to_wide(buffer, NULL, ARRAY_UNITS(buffer)), ended_abnormally, exactly(""));
}

TEST(bounded_append, widening_follows_the_runtime_locale)
{
    // The classic C locale maps every byte to the unit of the same value.
    guarded_buffer buffer(8, L"a");
    append_ascii_to_wide(buffer.data(), "\xff" "b", buffer.capacity());
    EXPECT_EQ(buffer.text(), std::wstring(L"a\x00ff" L"b"));

    // A lead byte without its trail byte converts to no unit at all, which
    // the widening refuses. The launcher never leaves the C locale; the
    // death-test child switches only its own.
    if (setlocale(LC_ALL, "Japanese_Japan.932") == NULL)
        GTEST_SKIP() << "the C runtime offers no code page 932 locale, so no byte fails to widen";
    setlocale(LC_ALL, "C");
    EXPECT_EXIT(
        {
            setlocale(LC_ALL, "Japanese_Japan.932");
            wchar_t wide[8] = {0};
            append_ascii_to_wide(wide, "\x81", ARRAY_UNITS(wide));
        },
        ended_abnormally, exactly(""));
}

class environment_test : public ::testing::Test {
protected:
    static constexpr const wchar_t *name39 = L"UNIT_NAME_OF_THIRTY_NINE_CHARACTERS_XYZ";
    static constexpr const wchar_t *plain = L"UNIT_ENVIRONMENT_PLAIN";
    environment_guard guard39_{name39};
    environment_guard guard_plain_{plain};
};

TEST_F(environment_test, name_of_39_characters_is_read_and_written)
{
    std::string name = narrow_text(name39);
    ASSERT_EQ(name.size(), 39u);
    set_environment(name.c_str(), L"thirty-nine");
    EXPECT_EQ(environment_value(name39), L"thirty-nine");
    wchar_t *value = get_environment(name.c_str());
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, L"thirty-nine");
    free(value);
}

TEST_F(environment_test, name_of_40_characters_ends_abnormally)
{
    const char *name40 = "UNIT_NAME_OF_FORTY_CHARACTERS_0123456789";
    ASSERT_EQ(strlen(name40), 40u);
    EXPECT_EXIT(get_environment(name40), ended_abnormally, exactly(""));
    EXPECT_EXIT(set_environment(name40, L"x"), ended_abnormally, exactly(""));
}

TEST_F(environment_test, empty_and_absent_variables_give_nothing)
{
    SetEnvironmentVariableW(plain, NULL);
    EXPECT_EQ(get_environment("UNIT_ENVIRONMENT_PLAIN"), nullptr);
    SetEnvironmentVariableW(plain, L"");
    ASSERT_TRUE(environment_has(plain));
    EXPECT_EQ(get_environment("UNIT_ENVIRONMENT_PLAIN"), nullptr);
}

TEST_F(environment_test, value_of_the_largest_size_is_returned_whole)
{
    for (size_t length : {32766u, 32767u}) {
        SCOPED_TRACE(length);
        std::wstring value(length, L'v');
        value.front() = L'<';
        value.back() = L'>';
        ASSERT_TRUE(SetEnvironmentVariableW(plain, value.c_str()));
        std::vector<wchar_t> direct(32768);
        DWORD direct_length = GetEnvironmentVariableW(plain, direct.data(), (DWORD)direct.size());
        if (direct_length != length)
            GTEST_SKIP() << "GetEnvironmentVariableW itself reads " << direct_length << " units of a value of "
                         << length << " into 32768 units here";
        wchar_t *copy = get_environment("UNIT_ENVIRONMENT_PLAIN");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(wcslen(copy), length);
        EXPECT_TRUE(std::wstring(copy) == value);
        free(copy);
    }
}

TEST_F(environment_test, removal_takes_the_variable_away_and_a_missing_one_stays_missing)
{
    set_environment("UNIT_ENVIRONMENT_PLAIN", L"present");
    ASSERT_EQ(environment_value(plain), L"present");
    SetEnvironmentVariableW(plain, NULL);
    sync_runtime_environment("UNIT_ENVIRONMENT_PLAIN", L"");
    EXPECT_FALSE(environment_has(plain));
    EXPECT_EQ(_wgetenv(plain), nullptr);
    EXPECT_EQ(get_environment("UNIT_ENVIRONMENT_PLAIN"), nullptr);

    // Removing it again changes nothing and reports nothing.
    SetEnvironmentVariableW(plain, NULL);
    sync_runtime_environment("UNIT_ENVIRONMENT_PLAIN", L"");
    EXPECT_FALSE(environment_has(plain));
}

// Each C runtime of the list, loaded into the process, must see the value
// that set_environment gives a variable, and its removal, in its own copy
// of the environment (read through that runtime's own functions).
class runtime_environment_test : public ::testing::TestWithParam<const wchar_t *> {};

typedef wchar_t *(__cdecl *wgetenv_function)(const wchar_t *name);
typedef char *(__cdecl *getenv_function)(const char *name);

TEST_P(runtime_environment_test, runtime_copy_follows_set_and_removal)
{
    const wchar_t *module_name = GetParam();
    HMODULE module = LoadLibraryW(module_name);
    if (module == NULL)
        GTEST_SKIP() << narrow_text(module_name) << " does not load (error " << GetLastError() << ")";
    auto runtime_wgetenv = (wgetenv_function)(void *)GetProcAddress(module, "_wgetenv");
    auto runtime_getenv = (getenv_function)(void *)GetProcAddress(module, "getenv");
    ASSERT_NE(runtime_wgetenv, nullptr);
    ASSERT_NE(runtime_getenv, nullptr);

    std::wstring wide_name = std::wstring(L"UNIT_RUNTIME_SYNC_") + module_name;
    for (wchar_t &c : wide_name)
        if (c == L'.')
            c = L'_';
    std::string name = narrow_text(wide_name);
    environment_guard guard(wide_name.c_str());

    // The runtime's own copy exists before the change, and a change of the
    // process block alone does not reach it: only the runtime's _wputenv can.
    EXPECT_EQ(runtime_wgetenv(wide_name.c_str()), nullptr);
    SetEnvironmentVariableW(wide_name.c_str(), L"block only");
    wchar_t *unsynced = runtime_wgetenv(wide_name.c_str());
    if (unsynced != NULL)
        GTEST_SKIP() << narrow_text(module_name)
                     << " reads the process block directly, so its copy cannot show the hand-over";

    set_environment(name.c_str(), L"in step");
    const wchar_t *wide_value = runtime_wgetenv(wide_name.c_str());
    ASSERT_NE(wide_value, nullptr);
    EXPECT_STREQ(wide_value, L"in step");
    const char *narrow_value = runtime_getenv(name.c_str());
    ASSERT_NE(narrow_value, nullptr);
    EXPECT_STREQ(narrow_value, "in step");

    SetEnvironmentVariableW(wide_name.c_str(), NULL);
    sync_runtime_environment(name.c_str(), L"");
    EXPECT_EQ(runtime_wgetenv(wide_name.c_str()), nullptr);
    EXPECT_EQ(runtime_getenv(name.c_str()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(every_listed_runtime, runtime_environment_test,
                         ::testing::Values(L"ucrtbase.dll", L"msvcrt.dll", L"msvcr80.dll", L"msvcr90.dll",
                                           L"msvcr100.dll", L"msvcr110.dll", L"msvcr120.dll"),
                         [](const ::testing::TestParamInfo<const wchar_t *> &case_info) {
                             std::string name = narrow_text(case_info.param);
                             return name.substr(0, name.find('.'));
                         });

// The runtimes that are not loaded are skipped, not a reason to stop: in a
// fresh process only the last runtime of the list is loaded on purpose.
TEST(runtime_environment, runtime_after_unloaded_ones_is_still_reached)
{
    EXPECT_EXIT(
        {
            for (const wchar_t *earlier : {L"msvcr80.dll", L"msvcr90.dll", L"msvcr100.dll", L"msvcr110.dll"})
                if (GetModuleHandleW(earlier) != NULL) {
                    fprintf(stderr, "%ls is already loaded\n", earlier);
                    exit(4);
                }
            HMODULE last = LoadLibraryW(L"msvcr120.dll");
            if (last == NULL) {
                fprintf(stderr, "msvcr120.dll does not load\n");
                exit(5);
            }
            auto runtime_wgetenv = (wgetenv_function)(void *)GetProcAddress(last, "_wgetenv");
            runtime_wgetenv(L"UNIT_RUNTIME_LAST");
            set_environment("UNIT_RUNTIME_LAST", L"reached");
            const wchar_t *value = runtime_wgetenv(L"UNIT_RUNTIME_LAST");
            exit(value != NULL && wcscmp(value, L"reached") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
