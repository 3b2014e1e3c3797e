// Path-spec expansion: the fourteen keys, placeholder syntax, the soft and
// the hard capacity limits, and the run variables that the varying keys read
// back or store (with the forms an inherited value must have to be taken).
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "paths/path_spec.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

// {PID} only reads the first of these; {RANDOM}, {TIME_US} and {TIME} take a well-formed value
// from theirs or else store a fresh one there.
const wchar_t parent_variable[] = L"MERVAX_ONEFILE_PARENT";
const wchar_t random_variable[] = L"MERVAX_ONEFILE_RANDOM";
const wchar_t time_us_variable[] = L"MERVAX_ONEFILE_TIME_US";
const wchar_t start_variable[] = L"MERVAX_ONEFILE_START";

// Both halves matter to the tests, since a failed expansion still leaves the text written before
// the failure: abc{NOPE} gives false and abc.
struct expansion {
    bool expanded;
    std::wstring text;
};

// Accepts exactly eleven letters, digits, hyphens or underscores. No backslash, slash or dot
// passes, so a token is a single component of a path and cannot lead out of its folder.
bool is_run_token(const std::wstring &text)
{
    if (text.size() != 11)
        return false;
    for (wchar_t c : text) {
        bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
        if (!letter && !(c >= L'0' && c <= L'9') && c != L'-' && c != L'_')
            return false;
    }
    return true;
}

// Both lengths are inclusive. The text is checked and not converted, so signs and blanks fail, and
// leading zeros count: 051209 has six digits where 51209 has five.
bool is_decimal(const std::wstring &text, size_t min_length, size_t max_length)
{
    if (text.size() < min_length || text.size() > max_length)
        return false;
    for (wchar_t c : text)
        if (c < L'0' || c > L'9')
            return false;
    return true;
}

std::wstring own_process_id()
{
    return std::to_wstring(GetCurrentProcessId());
}

// Asks the shell for the same folder that a key should give, so that the expected text fits
// whichever user runs the tests. SHGFP_TYPE_CURRENT means where the folder is now, not its default
// place.
std::wstring folder(int id)
{
    wchar_t path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(NULL, id, NULL, SHGFP_TYPE_CURRENT, path), S_OK);
    return path;
}

// The process's own temporary folder as the system gives it, with its
// trailing backslash.
std::wstring real_temporary_folder()
{
    wchar_t path[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, path);
    EXPECT_GT(length, 0u);
    // The returned length leaves out the terminator, so the size of this text taken as a capacity
    // is exactly one unit too small for the lookup.
    return std::wstring(path, length);
}

// GetTempPathW as the system answers when it has no folder to give.
DWORD WINAPI no_temporary_folder(DWORD, LPWSTR)
{
    // Zero is how GetTempPathW reports failure; the buffer is left unwritten, so a caller that
    // ignored the result would read whatever was there before.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
}

// Counts units of 100 nanoseconds, ten to the microsecond. The two halves of the FILETIME are
// joined by a shift because the structure need not be aligned for a 64-bit read.
int64_t system_ticks()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

} // namespace

class path_spec_test : public ::testing::Test {
protected:
    // Removes the variables rather than emptying them. Expansion stores values in the environment
    // of the process, so without this a test could read back what the test before it, or whoever
    // started the program, had left there.
    void SetUp() override
    {
        for (const wchar_t *name : {parent_variable, random_variable, time_us_variable, start_variable})
            SetEnvironmentVariableW(name, NULL);
    }

    // Only for tests without death tests: GoogleTest needs a real temporary
    // folder to capture a child's output.
    static void use_temporary_folder(const wchar_t *path)
    {
        // GetTempPathW looks at TMP before TEMP, so setting only TEMP would have no effect where
        // TMP is set.
        SetEnvironmentVariableW(L"TMP", path);
        SetEnvironmentVariableW(L"TEMP", path);
    }

    // Expands into a buffer of exactly `capacity` units; a write past it
    // fails the test.
    static expansion expand(const std::wstring &spec, size_t capacity = 4096)
    {
        // The buffer does not start empty, so a case that expects an empty text also shows that
        // the expansion put a terminator at the start, even where it fails at its first key.
        guarded_buffer buffer(capacity, L"stale text");
        bool expanded = expand_path_spec(buffer.data(), spec.c_str(), capacity);
        EXPECT_TRUE(buffer.guard_intact()) << "wrote past the capacity for " << narrow_text(spec);
        return {expanded, buffer.text()};
    }

    // As members these are made before SetUp clears the variables and destroyed after the test
    // body has ended, also when an ASSERT leaves the body early.
    environment_guard parent_{parent_variable};
    environment_guard random_{random_variable};
    environment_guard time_us_{time_us_variable};
    environment_guard start_{start_variable};
    environment_guard tmp_{L"TMP"};
    environment_guard temp_{L"TEMP"};
};

TEST_F(path_spec_test, temp_loses_every_trailing_backslash)
{
    const struct {
        const wchar_t *temporary_folder;
        const wchar_t *spec;
        size_t capacity;
        const wchar_t *expected;
    } cases[] = {
        {L"C:\\Temp\\", L"{TEMP}", 4096, L"C:\\Temp"},
        {L"C:\\Temp\\", L"{TEMP}\\onefile", 4096, L"C:\\Temp\\onefile"},
        {L"C:\\", L"{TEMP}", 4096, L"C:"},
        {L"C:\\Temp\\\\\\", L"{TEMP}", 4096, L"C:\\Temp"},
        // The lookup just fits with its terminator (one unit less ends the
        // process: value_past_the_remaining_capacity_ends_abnormally).
        {L"C:\\Temp\\", L"{TEMP}", 9, L"C:\\Temp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.temporary_folder) + " " + narrow_text(c.spec) + " in " +
                     std::to_string(c.capacity));
        use_temporary_folder(c.temporary_folder);
        expansion result = expand(c.spec, c.capacity);
        EXPECT_TRUE(result.expanded);
        EXPECT_EQ(result.text, c.expected);
    }
}

// A {TEMP} that the system refuses never becomes an empty text, which would
// put the run folder at the root of the current drive: the spec does not
// expand, for the run and for the sweep's pattern alike. Under Wine a TEMP
// of more than MAX_PATH units and one of blanks are both refused.
TEST_F(path_spec_test, temp_that_the_system_refuses_does_not_expand)
{
    // Three units of drive and 300 letters make 303, above the 260 of MAX_PATH.
    const std::wstring too_long = L"C:\\" + std::wstring(300, L't');
    for (const std::wstring &refused : {too_long, std::wstring(L"   ")}) {
        SCOPED_TRACE("TEMP of " + std::to_string(refused.size()) + " units");
        use_temporary_folder(refused.c_str());
        wchar_t probe[MAX_PATH + 1];
        // Makes sure of the premise: where the system does give a folder for this value, the test
        // stops here with that message instead of blaming the expansion.
        ASSERT_EQ(GetTempPathW(MAX_PATH + 1, probe), 0u) << "this system gives a folder for it: " << narrow_text(probe);
        for (const wchar_t *spec : {L"{TEMP}", L"x\\{TEMP}\\onefile_{PID}"}) {
            expansion result = expand(spec);
            EXPECT_FALSE(result.expanded) << narrow_text(spec) << " gave " << narrow_text(result.text);
            EXPECT_EQ(result.text, spec[0] == L'x' ? L"x\\" : L"");
        }
        wchar_t pattern[4096];
        EXPECT_FALSE(expand_path_spec_pattern(pattern, L"{TEMP}\\onefile_{PID}", 4096));
    }
}

TEST_F(path_spec_test, temp_through_a_failing_lookup_does_not_expand)
{
    use_temporary_folder(L"C:\\Temp\\");
    // Replaces one entry of the table of system calls that the expansion goes through, so the
    // refusal does not depend on how this system treats an odd TEMP.
    system_calls.GetTempPathW = no_temporary_folder;
    expansion result = expand(L"{PRODUCT}\\{TEMP}");
    wchar_t pattern[4096];
    bool pattern_expanded = expand_path_spec_pattern(pattern, L"{TEMP}\\onefile_{RANDOM}", 4096);
    // Put back before the first expectation, as the control at the end needs the real lookup. No
    // ASSERT stands in between, which could leave the test early and the failing lookup in place
    // for later ones.
    system_calls = system_call_defaults;
    EXPECT_FALSE(result.expanded);
    EXPECT_EQ(result.text, L"Unit Test Product\\");
    EXPECT_FALSE(pattern_expanded);
    // The same spec with the system's own lookup, as the control.
    EXPECT_TRUE(expand(L"{PRODUCT}\\{TEMP}").expanded);
}

// A TEMP that is the Windows or the system folder (the system's own fallback
// when TEMP, TMP and USERPROFILE are unset is the Windows folder) is no
// temporary folder: the key does not expand, as for no folder at all. A
// folder below them still does.
TEST_F(path_spec_test, temp_that_is_the_windows_or_the_system_folder_does_not_expand)
{
    wchar_t windows[MAX_PATH + 1], system[MAX_PATH + 1];
    ASSERT_GT(GetWindowsDirectoryW(windows, ARRAYSIZE(windows)), 0u);
    ASSERT_GT(GetSystemDirectoryW(system, ARRAYSIZE(system)), 0u);
    // The same folder in capitals has to be recognised too, as Windows paths do not differ by
    // case.
    std::wstring upper = windows;
    for (wchar_t &c : upper)
        c = towupper(c);
    // Only the two folders themselves are refused, with or without a trailing backslash. The last
    // two begin with a refused folder's text and still expand, so a comparison by prefix would be
    // wrong here.
    const struct {
        std::wstring folder;
        bool expands;
    } cases[] = {
        {windows, false},
        {std::wstring(windows) + L"\\", false},
        {upper, false},
        {system, false},
        {std::wstring(system) + L"\\", false},
        {std::wstring(windows) + L"\\Temp", true},
        {std::wstring(system) + L"\\config\\systemprofile\\AppData\\Local\\Temp", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.folder.c_str()));
        use_temporary_folder(c.folder.c_str());
        wchar_t probe[MAX_PATH + 1];
        // The opposite premise to the refused TEMP above: the lookup must succeed, so that a
        // failed expansion comes from the comparison with the two folders and not from a missing
        // value.
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, probe), 0u) << "the system gives no folder for it";
        expansion result = expand(L"{TEMP}\\onefile_{PID}");
        EXPECT_EQ(result.expanded, c.expands) << narrow_text(result.text.c_str());
        if (!c.expands) {
            EXPECT_EQ(result.text, L"");
        }
        wchar_t pattern[4096];
        // The sweep's pattern has to agree with the run: if only one of them expanded, the sweep
        // would look in a place where no run puts its folder.
        EXPECT_EQ(expand_path_spec_pattern(pattern, L"{TEMP}\\onefile_{PID}", 4096), c.expands);
    }
}

TEST_F(path_spec_test, program_keys_come_from_the_runtime_argument_vector)
{
    // {PROGRAM_BASE} takes off .exe in any case, but only at the very end, so C:\Apps.exe\tool
    // stays whole and .exe alone becomes empty. {PROGRAM_DIR} cuts at the last backslash and gives
    // the whole argument when there is none.
    const struct {
        const wchar_t *argument0;
        const wchar_t *spec;
        const wchar_t *expected;
    } cases[] = {
        {L"C:\\Apps\\Tool.exe", L"{PROGRAM}", L"C:\\Apps\\Tool.exe"},
        {L"C:\\Apps\\Tool.exe", L"{PROGRAM_BASE}", L"C:\\Apps\\Tool"},
        {L"C:\\Apps\\Tool.exe", L"{PROGRAM_DIR}", L"C:\\Apps"},
        {L"C:\\Apps\\TOOL.EXE", L"{PROGRAM_BASE}", L"C:\\Apps\\TOOL"},
        {L"tool.Exe", L"{PROGRAM_BASE}", L"tool"},
        {L"tool.Exe", L"{PROGRAM_DIR}", L"tool.Exe"},
        {L"C:\\Apps.exe\\tool", L"{PROGRAM_BASE}", L"C:\\Apps.exe\\tool"},
        {L"C:\\Apps.exe\\tool", L"{PROGRAM_DIR}", L"C:\\Apps.exe"},
        {L".exe", L"{PROGRAM_BASE}", L""},
        {L"exe", L"{PROGRAM_BASE}", L"exe"},
        // The inner expansion starts at the output position and leaves the
        // text before it alone; the position then moves past the value.
        {L"C:\\Apps\\Tool.exe", L"[{PROGRAM_BASE}]", L"[C:\\Apps\\Tool]"},
        {L"C:\\Apps\\Tool.exe", L"{PROGRAM_DIR}\\{PROGRAM_BASE}.log", L"C:\\Apps\\C:\\Apps\\Tool.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.argument0) + " " + narrow_text(c.spec));
        // Has to stand before the expansion, which reads argument zero at that moment, and lasts
        // for one round of the loop.
        argument_vector_guard arguments({c.argument0, L"second"});
        expansion result = expand(c.spec);
        EXPECT_TRUE(result.expanded);
        EXPECT_EQ(result.text, c.expected);
    }
}

TEST_F(path_spec_test, program_keys_without_argument_zero_end_abnormally)
{
    for (const wchar_t *spec : {L"{PROGRAM}", L"{PROGRAM_BASE}", L"{PROGRAM_DIR}"}) {
        SCOPED_TRACE(narrow_text(spec));
        // The block runs in a child process, so neither the missing argument vector nor the
        // abnormal end reaches this one. The last argument requires that the child says nothing on
        // standard error.
        EXPECT_EXIT(
            {
                argument_vector_guard no_arguments;
                expand(spec);
            },
            ended_abnormally, exactly(""));
    }
}

TEST_F(path_spec_test, pid_takes_the_parent_variable_when_it_is_all_digits)
{
    // The value is taken as text and not as a number, so 007 keeps its zeros. An empty variable
    // counts as absent, and the process's own id stands in for it.
    const struct {
        const wchar_t *parent; // null: absent
        std::wstring expected;
    } cases[] = {
        {L"4312", L"4312"},
        {L"007", L"007"},
        {nullptr, own_process_id()},
        {L"", own_process_id()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parent == nullptr ? "absent" : narrow_text(c.parent));
        SetEnvironmentVariableW(parent_variable, c.parent);
        // The literals on both sides show that the value neither overwrites what came before it
        // nor leaves a gap after it.
        expansion result = expand(L"<{PID}>");
        EXPECT_TRUE(result.expanded);
        EXPECT_EQ(result.text, L"<" + c.expected + L">");
    }
}

// Unlike the other run variables, whose malformed values are replaced by fresh ones, a parent id
// that is present but malformed ends the process. A sign, a blank on either side or a hexadecimal
// form is enough.
TEST_F(path_spec_test, pid_with_anything_but_digits_ends_abnormally)
{
    for (const wchar_t *parent : {L"+12", L" 12", L"12 ", L"-1", L"1a2", L"0x1F"}) {
        SCOPED_TRACE(narrow_text(parent));
        EXPECT_EXIT(
            {
                SetEnvironmentVariableW(parent_variable, parent);
                expand(L"{PID}");
            },
            ended_abnormally, exactly(""));
    }
}

TEST_F(path_spec_test, fixed_texts_folders_and_keys_in_any_case)
{
    use_temporary_folder(L"C:\\Temp\\");
    std::wstring temporary = L"C:\\Temp";
    // Keys match in any mix of cases while their values keep their own. {pid} gives this process's
    // id because SetUp has removed the parent variable.
    const struct {
        const wchar_t *spec;
        std::wstring expected;
    } cases[] = {
        {L"{PRODUCT}", L"Unit Test Product"},
        {L"{VERSION}", L"1.1.0.0"},
        {L"{FILE_VERSION}", L"1.1.0.0"},
        {L"{PRODUCT_VERSION}", L"1.1.0.0"},
        {L"{HOME}", folder(CSIDL_PROFILE)},
        {L"{CACHE_DIR}", folder(CSIDL_LOCAL_APPDATA)},
        {L"{temp}", temporary},
        {L"{Temp}", temporary},
        {L"{pid}", own_process_id()},
        {L"{product}-{Version}-{file_VERSION}", L"Unit Test Product-1.1.0.0-1.1.0.0"},
        {L"{home}\\x", folder(CSIDL_PROFILE) + L"\\x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.spec));
        expansion result = expand(c.spec);
        EXPECT_TRUE(result.expanded);
        EXPECT_EQ(result.text, c.expected);
    }
}

TEST_F(path_spec_test, syntax_and_literal_capacity)
{
    use_temporary_folder(L"C:\\Temp\\");
    // The capacity includes the terminator: abc fits in 4 units, and abcd in 4 gives false with
    // abc kept. A literal that runs out of room is thus a plain failure, also right after a value
    // that filled the buffer. A key that is never closed is dropped without failing, and a second
    // opening brace discards the letters collected so far, so {AB{TEMP} reads as {TEMP}.
    const struct {
        const wchar_t *label;
        std::wstring spec;
        size_t capacity;
        bool expanded;
        std::wstring text;
    } cases[] = {
        {L"empty key", L"abc{}", 4096, false, L"abc"},
        {L"unknown key", L"abc{NOPE}", 4096, false, L"abc"},
        {L"key never closed is dropped", L"abc{TEMP", 4096, true, L"abc"},
        {L"second brace restarts the key", L"{AB{TEMP}", 4096, true, L"C:\\Temp"},
        {L"expansion stops at the unknown key", L"x{TEMP}y{NOPE}z", 4096, false, L"xC:\\Tempy"},
        {L"key longer than its buffer", L"{" + std::wstring(2000, L'A') + L"}", 4096, false, L""},
        {L"literal filling the buffer", L"abc", 4, true, L"abc"},
        {L"literal needing the last unit", L"abcd", 4, false, L"abc"},
        {L"empty spec in one unit", L"", 1, true, L""},
        {L"value filling the buffer", L"{PRODUCT}", 18, true, L"Unit Test Product"},
        {L"literal after a value that filled the buffer", L"{VERSION}x", 8, false, L"1.1.0.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.label));
        expansion result = expand(c.spec, c.capacity);
        EXPECT_EQ(result.expanded, c.expanded);
        EXPECT_EQ(result.text, c.text);
    }
}

TEST_F(path_spec_test, value_past_the_remaining_capacity_ends_abnormally)
{
    // A value that does not fit ends the process, where a literal only makes the expansion return
    // false. {PRODUCT} gives 17 units and needs 18 with its terminator; ab{VERSION} needs 2 + 7 +
    // 1 = 10 and has 9. The temporary folder is the real one, since these are death tests.
    const struct {
        const wchar_t *spec;
        size_t capacity;
    } cases[] = {
        {L"{PRODUCT}", 17},
        {L"ab{VERSION}", 9},
        {L"{HOME}", 4},
        // The folder GetTempPathW gives, with no room for its terminator.
        {L"{TEMP}", real_temporary_folder().size()},
        {L"ab{TEMP}", real_temporary_folder().size() + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.spec) + " in " + std::to_string(c.capacity));
        EXPECT_EXIT(expand(c.spec, c.capacity), ended_abnormally, exactly(""));
    }
    // C:\Tool.exe has 11 units and needs 12 with its terminator. The result C:\Tool would fit
    // easily, so this shows that the whole program path is written first and cut afterwards, and
    // that the room must be there for the uncut text.
    EXPECT_EXIT(
        {
            argument_vector_guard arguments({L"C:\\Tool.exe"});
            expand(L"{PROGRAM_BASE}", 11);
        },
        ended_abnormally, exactly(""));
}

TEST_F(path_spec_test, generated_values_are_stored_and_read_back)
{
    // Naming the key twice tests both halves in one call: the first use makes the value and stores
    // it, the second finds it in the environment. Two values made separately would differ.
    expansion random = expand(L"{RANDOM}-{RANDOM}");
    ASSERT_TRUE(random.expanded);
    std::wstring token = environment_value(random_variable);
    EXPECT_TRUE(is_run_token(token)) << narrow_text(token);
    EXPECT_EQ(random.text, token + L"-" + token);

    expansion time_us = expand(L"{TIME_US}-{TIME_US}");
    ASSERT_TRUE(time_us.expanded);
    std::wstring microseconds = environment_value(time_us_variable);
    EXPECT_TRUE(is_decimal(microseconds, 6, 6)) << narrow_text(microseconds);
    EXPECT_EQ(time_us.text, microseconds + L"-" + microseconds);

    // The two readings enclose the expansion, so the stored start must lie between them. This also
    // fixes its unit, as it is compared directly with ticks of 100 nanoseconds.
    int64_t before = system_ticks();
    expansion time = expand(L"{TIME}-{TIME}");
    int64_t after = system_ticks();
    ASSERT_TRUE(time.expanded);
    std::wstring start = environment_value(start_variable);
    ASSERT_TRUE(is_decimal(start, 1, 20)) << narrow_text(start);
    EXPECT_EQ(time.text, start + L"-" + start);
    EXPECT_GE(_wtoi64(start.c_str()), before);
    EXPECT_LE(_wtoi64(start.c_str()), after);
}

TEST_F(path_spec_test, time_us_is_the_microsecond_within_the_current_second)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        // The expansion of the round before has stored its value; left there, it would be read
        // back and compared with the wrong moment.
        SetEnvironmentVariableW(time_us_variable, NULL);
        int64_t before = system_ticks() / 10;
        expansion result = expand(L"{TIME_US}");
        int64_t after = system_ticks() / 10;
        // At a boundary the microsecond falls from 999999 back to 0, and the bounds below would no
        // longer enclose it. With 5999990 before and 6000010 after, the seconds 5 and 6 differ and
        // the round is dropped.
        if (before / 1000000 != after / 1000000)
            continue; // a second boundary passed in between: read again
        ASSERT_TRUE(result.expanded);
        ASSERT_TRUE(is_decimal(result.text, 6, 6)) << narrow_text(result.text);
        int64_t value = _wtoi64(result.text.c_str());
        EXPECT_GE(value, before % 1000000);
        EXPECT_LE(value, after % 1000000);
        // One round within a single second is enough; the loop goes on only past a boundary.
        return;
    }
    FAIL() << "every attempt straddled a second boundary";
}

// The three values have the forms the checks above describe: eleven token characters, six digits
// with a leading zero, and between one and twenty digits. They come out unchanged, so 051209 is
// not shortened to 51209.
TEST_F(path_spec_test, inherited_run_values_of_the_launcher_form_are_taken_unchanged)
{
    SetEnvironmentVariableW(random_variable, L"paPEmIhNHSk");
    SetEnvironmentVariableW(time_us_variable, L"051209");
    SetEnvironmentVariableW(start_variable, L"133497216000000000");
    expansion result = expand(L"{RANDOM}_{TIME_US}_{TIME}");
    EXPECT_TRUE(result.expanded);
    EXPECT_EQ(result.text, L"paPEmIhNHSk_051209_133497216000000000");
    EXPECT_EQ(environment_value(random_variable), L"paPEmIhNHSk");
}

// An inherited value not of the form the launcher writes is treated as
// absent: a fresh value replaces it in the result and in the environment.
TEST_F(path_spec_test, inherited_run_values_of_another_form_are_replaced)
{
    const struct {
        const wchar_t *variable;
        const wchar_t *spec;
        const wchar_t *inherited;
        // A plain function pointer, to which is_run_token and the lambdas, having no captures,
        // both convert.
        bool (*well_formed)(const std::wstring &);
    } cases[] = {
        {random_variable, L"{RANDOM}", L"", is_run_token},
        {random_variable, L"{RANDOM}", L"..\\..\\x", is_run_token},
        {random_variable, L"{RANDOM}", L"..\\..\\xxxx", is_run_token},
        {random_variable, L"{RANDOM}", L"paPEmIhNHS", is_run_token},
        {random_variable, L"{RANDOM}", L"paPEmIhNHSkX", is_run_token},
        {random_variable, L"{RANDOM}", L"paPEmIh/HSk", is_run_token},
        {random_variable, L"{RANDOM}", L"paPEmIh HSk", is_run_token},
        {random_variable, L"{RANDOM}", L"paPEmIhNHS=", is_run_token},
        {time_us_variable, L"{TIME_US}", L"", [](const std::wstring &t) { return is_decimal(t, 6, 6); }},
        {time_us_variable, L"{TIME_US}", L"51209", [](const std::wstring &t) { return is_decimal(t, 6, 6); }},
        {time_us_variable, L"{TIME_US}", L"0512090", [](const std::wstring &t) { return is_decimal(t, 6, 6); }},
        {time_us_variable, L"{TIME_US}", L"05a209", [](const std::wstring &t) { return is_decimal(t, 6, 6); }},
        {time_us_variable, L"{TIME_US}", L"\\..\\x", [](const std::wstring &t) { return is_decimal(t, 6, 6); }},
        {start_variable, L"{TIME}", L"", [](const std::wstring &t) { return is_decimal(t, 1, 20); }},
        {start_variable, L"{TIME}", L"123456789012345678901", [](const std::wstring &t) { return is_decimal(t, 1, 20); }},
        {start_variable, L"{TIME}", L"12x", [](const std::wstring &t) { return is_decimal(t, 1, 20); }},
        {start_variable, L"{TIME}", L"+1", [](const std::wstring &t) { return is_decimal(t, 1, 20); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow_text(c.spec) + " inherited as '" + narrow_text(c.inherited) + "'");
        SetEnvironmentVariableW(c.variable, c.inherited);
        expansion result = expand(c.spec);
        EXPECT_TRUE(result.expanded);
        EXPECT_TRUE(c.well_formed(result.text)) << narrow_text(result.text);
        // An empty text is found at position 0 of any string, so this check could not hold for the
        // empty cases.
        if (c.inherited[0] != 0) {
            EXPECT_EQ(result.text.find(c.inherited), std::wstring::npos);
        }
        // Replacing the value in the result alone would not do: a later expansion reads the
        // variable and would arrive at a different text.
        EXPECT_EQ(environment_value(c.variable), result.text);
        SetEnvironmentVariableW(c.variable, NULL);
    }
}

TEST_F(path_spec_test, target_directory_name_for_parent_4312)
{
    use_temporary_folder(L"C:\\Temp\\");
    SetEnvironmentVariableW(parent_variable, L"4312");
    const std::wstring spec = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
    expansion parent = expand(spec);
    ASSERT_TRUE(parent.expanded);

    const std::wstring prefix = L"C:\\Temp\\onefile_4312_";
    ASSERT_EQ(parent.text.compare(0, prefix.size(), prefix), 0) << narrow_text(parent.text);
    std::wstring rest = parent.text.substr(prefix.size());
    // Six digits, an underscore and eleven token characters, 18 units in all, as in
    // 051209_paPEmIhNHSk. It is an ASSERT because the index and the cuts below rely on that
    // length.
    ASSERT_EQ(rest.size(), 6u + 1u + 11u) << narrow_text(parent.text);
    EXPECT_TRUE(is_decimal(rest.substr(0, 6), 6, 6));
    EXPECT_EQ(rest[6], L'_');
    EXPECT_TRUE(is_run_token(rest.substr(7)));
    // The two generated parts must be the stored ones, as the second expansion below can repeat
    // the name only by reading them from the environment.
    EXPECT_EQ(environment_value(time_us_variable), rest.substr(0, 6));
    EXPECT_EQ(environment_value(random_variable), rest.substr(7));

    // A later instance with the same environment arrives at the same text.
    expansion child = expand(spec);
    EXPECT_TRUE(child.expanded);
    // Every varying part now comes from a variable, the parent id included, so the text does not
    // depend on which process expands the spec or when.
    EXPECT_EQ(child.text, parent.text);
}
