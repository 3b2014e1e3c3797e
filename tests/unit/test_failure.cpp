// The failure forms: which stream each message takes, its exact line, the
// exit status, every row of the failure table through the form it names, and
// the abnormal end (status, promptness, no stream flush) and the message
// box where standard error leads nowhere.
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <functional>
#include <string>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "platform/system_calls.h"
#include "unit_support.h"

// The system's text for a code exactly as FormatMessageW gives it, or "".
static std::string raw_system_text(uint32_t code)
{
    wchar_t *text = NULL;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  NULL, code, 0, (LPWSTR)&text, 0, NULL);
    std::string result = length != 0 && text != NULL ? narrow_text(std::wstring(text, length)) : "";
    LocalFree(text);
    return result;
}

// The system's text for a code that has one ending in a single CR LF, with
// that line end taken off.
static std::string system_text_without_line_end(uint32_t code)
{
    std::string raw = raw_system_text(code);
    if (raw.size() < 2 || raw.compare(raw.size() - 2, 2, "\r\n") != 0) {
        ADD_FAILURE() << "code " << code << " has no system text ending in CR LF: '" << raw << "'";
        return raw;
    }
    return raw.substr(0, raw.size() - 2);
}

TEST(print_os_error, writes_one_trimmed_line_or_the_unknown_form)
{
    ASSERT_EQ(raw_system_text(0x20001234u), "") << "the customer code was expected to have no text";
    ASSERT_EQ(raw_system_text(0xE0001234u), "") << "the customer code was expected to have no text";
    ASSERT_NE(raw_system_text(193).find("%1"), std::string::npos) << "code 193 was expected to hold an insert";

    const std::string message = support::failure_text(FAILURE_LOAD_LIBRARY);
    const struct {
        const char *label;
        uint32_t code;
        std::string expected;
    } cases[] = {
        {"text ending in CR LF loses them", ERROR_FILE_NOT_FOUND,
         message + " ([Error 2] " + system_text_without_line_end(ERROR_FILE_NOT_FOUND) + ")\n"},
        {"insert marker printed as it comes", ERROR_BAD_EXE_FORMAT,
         message + " ([Error 193] " + system_text_without_line_end(ERROR_BAD_EXE_FORMAT) + ")\n"},
        {"code without text", 0x20001234u, message + " ([Error 536875572] <unknown>)\n"},
        {"top bit set, no text: ten unsigned digits", 0xE0001234u,
         message + " ([Error 3758101044] <unknown>)\n"},
        {"top bit set, with text: ten unsigned digits", 0x80070002u,
         message + " ([Error 2147942402] " + system_text_without_line_end(0x80070002u) + ")\n"},
    };
    for (const auto &c : cases) {
        std::string written = captured_stderr([&] { print_os_error(message.c_str(), c.code); });
        EXPECT_EQ(written, c.expected) << c.label;
    }
}

struct ending_case {
    const char *label;
    std::function<void()> run;
    std::string standard_output;
    std::string standard_error;
    uint32_t status; // FAILURE_EXIT_CODE or ABNORMAL_END_STATUS
};

// A death test's predicate: the instance ended with exactly this status.
static std::function<bool(int)> ended_with(uint32_t status)
{
    return [status](int ended) { return (uint32_t)ended == status; };
}

TEST(failure_forms, each_form_takes_its_stream_text_and_status)
{
    const ending_case cases[] = {
        {"fail", [] { fail(FAILURE_PAYLOAD_HEADER); }, support::failure_line(FAILURE_PAYLOAD_HEADER, "\n"), "",
         FAILURE_EXIT_CODE},
        {"fail_with_os_error", [] { fail_with_os_error(FAILURE_LAUNCH_CHILD, ERROR_ACCESS_DENIED); }, "",
         support::failure_text(FAILURE_LAUNCH_CHILD) + " ([Error 5] " +
             system_text_without_line_end(ERROR_ACCESS_DENIED) + ")\n",
         FAILURE_EXIT_CODE},
        {"fail_open_for_writing",
         [] { fail_open_for_writing(L"C:\\Temp\\onefile_4312_051209_paPEmIhNHSk\\lib\\app.dll"); }, "",
         support::quoted_failure_line(FAILURE_OPEN_FOR_WRITING,
                                      "C:\\Temp\\onefile_4312_051209_paPEmIhNHSk\\lib\\app.dll", "\n"),
         FAILURE_EXIT_CODE},
        {"fail_target_exists", [] { fail_target_exists(L"C:\\Temp\\onefile_4312_051209_paPEmIhNHSk"); }, "",
         support::quoted_failure_line(FAILURE_TARGET_EXISTS, "C:\\Temp\\onefile_4312_051209_paPEmIhNHSk", "\n"),
         FAILURE_EXIT_CODE},
        {"fail_spec_expansion", [] { fail_spec_expansion(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"); }, "",
         support::quoted_failure_line(FAILURE_SPEC_EXPANSION, "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", "\n"),
         ABNORMAL_END_STATUS},
        {"quoted text with conversions of its own", [] { fail_open_for_writing(L"C:\\%s%ls%n\\x"); }, "",
         support::quoted_failure_line(FAILURE_OPEN_FOR_WRITING, "C:\\%s%ls%n\\x", "\n"), FAILURE_EXIT_CODE},
        {"abnormal_end", [] { abnormal_end(); }, "", "", ABNORMAL_END_STATUS},
    };
    for (const ending_case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT({ keep_only_stdout(); c.run(); }, ended_with(c.status), exactly(c.standard_output));
        EXPECT_EXIT({ keep_only_stderr(); c.run(); }, ended_with(c.status), exactly(c.standard_error));
    }
}

// The table's texts, streams and ends are what users and their scripts see
// and match on: each is pinned here once, so that a change to one shows as a
// change of that interface; the other tests build their expected lines from
// the table (tests/support/failure_lines.h).
TEST(failure_table, holds_the_published_texts)
{
    const struct {
        failure which;
        const char *text;
        failure_stream stream;
        uint32_t status;
    } published[] = {
        {FAILURE_PAYLOAD_HEADER, "Error, couldn't find attached data header.",
         FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
        {FAILURE_PAYLOAD_DECODE, "Error, couldn't decode attached data.", FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
        {FAILURE_MEMORY, "Error, couldn't allocate memory.", FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
        {FAILURE_SIGNAL_HANDLER, "Error, failed to register signal handler.",
         FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
        {FAILURE_ENTRY_POINT, "Error, DLL entry point not found.", FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
        {FAILURE_TARGET_EXISTS, "Error, target directory '%ls' already exists.\n",
         FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_TARGET_NOT_CREATED, "Error, couldn't create target directory '%ls'.",
         FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_LOAD_LIBRARY, "Error, load DLL.", FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_LAUNCH_CHILD, "Error, couldn't launch child", FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_UNPACK, "Error, couldn't unpack file to target path.", FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_OPEN_FOR_WRITING, "Error, failed to open '%ls' for writing.\n",
         FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_SPEC_EXPANSION, "Error, couldn't runtime expand spec '%ls'.\n",
         FAILURE_STANDARD_ERROR, ABNORMAL_END_STATUS},
        {FAILURE_TARGET_NOT_FROM_RUN, "Error, target directory '%ls' was not made by this run.\n",
         FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_HOST_NOT_FROM_PARENT, "Error, child host was not started by its launcher.",
         FAILURE_STANDARD_OUTPUT, FAILURE_EXIT_CODE},
        {FAILURE_PATH_TOO_LONG, "Error, failed to open '%ls' for writing.", FAILURE_STANDARD_ERROR,
         FAILURE_EXIT_CODE},
        {FAILURE_TOKEN_UNREADABLE, "Error, couldn't read own access token.", FAILURE_STANDARD_ERROR,
         FAILURE_EXIT_CODE},
        {FAILURE_TARGET_UNPROTECTED,
         "Error, couldn't protect target directory '%ls' (its volume keeps no access control).\n",
         FAILURE_STANDARD_ERROR, FAILURE_EXIT_CODE},
        {FAILURE_CACHE_NOT_READY, "Error, couldn't prepare the cached folder.", FAILURE_STANDARD_ERROR,
         FAILURE_EXIT_CODE},
    };
    ASSERT_EQ(sizeof published / sizeof published[0], (size_t)FAILURE_KINDS);
    for (const auto &p : published) {
        const failure_definition &row = failure_table[p.which];
        EXPECT_STREQ(row.text, p.text);
        EXPECT_EQ(row.stream, p.stream) << p.text;
        EXPECT_EQ(row.status, p.status) << p.text;
    }
}

// A row of the table raised through the form it names, and the line it
// prints: a quoted form quotes "C:\\quoted", the system-error form names
// ERROR_ACCESS_DENIED.
struct raised_row {
    std::string line;
    std::function<void()> raise;
};

static raised_row raise_row(const failure_definition &row)
{
    static const wchar_t quoted[] = L"C:\\quoted";
    const failure which = row.which;
    switch (row.form) {
    case FAILURE_FORM_FIXED:
        return {std::string(row.text) + "\n", [which] { fail(which); }};
    case FAILURE_FORM_OS_ERROR:
        return {std::string(row.text) + " ([Error 5] " + system_text_without_line_end(ERROR_ACCESS_DENIED) + ")\n",
                [which] { fail_with_os_error(which, ERROR_ACCESS_DENIED); }};
    case FAILURE_FORM_QUOTED_OS_ERROR:
        return {support::quoted_failure_message(which, "C:\\quoted") + " ([Error 5] " +
                    system_text_without_line_end(ERROR_ACCESS_DENIED) + ")\n",
                [which] { fail_quoting_os_error(which, quoted, ERROR_ACCESS_DENIED); }};
    case FAILURE_FORM_QUOTED_TEXT:
        break;
    }
    std::string line = support::quoted_failure_line(which, "C:\\quoted", "\n");
    if (which == FAILURE_SPEC_EXPANSION)
        return {line, [] { fail_spec_expansion(quoted); }};
    if (which == FAILURE_TARGET_NOT_FROM_RUN)
        return {line, [] { fail_target_not_from_run(quoted); }};
    if (which == FAILURE_TARGET_EXISTS)
        return {line, [] { fail_target_exists(quoted); }};
    if (which == FAILURE_TARGET_UNPROTECTED)
        return {line, [] { fail_target_unprotected(quoted); }};
    return {line, [] { fail_open_for_writing(quoted); }};
}

// Every row of the table, raised through the form it names: its text on its
// stream and nothing on the other, and its status.
TEST(failure_forms, every_table_row_ends_as_it_says)
{
    for (const failure_definition &row : failure_table) {
        SCOPED_TRACE(row.text);
        if (row.form == FAILURE_FORM_OS_ERROR || row.form == FAILURE_FORM_QUOTED_OS_ERROR) {
            ASSERT_EQ(row.stream, FAILURE_STANDARD_ERROR) << "the system's text goes to standard error";
        }
        const raised_row raised = raise_row(row);
        const std::string &line = raised.line;
        const std::function<void()> &raise = raised.raise;
        ASSERT_TRUE(row.status == FAILURE_EXIT_CODE || row.status == ABNORMAL_END_STATUS);
        bool on_stdout = row.stream == FAILURE_STANDARD_OUTPUT;
        EXPECT_EXIT({ keep_only_stdout(); raise(); }, ended_with(row.status), exactly(on_stdout ? line : ""));
        EXPECT_EXIT({ keep_only_stderr(); raise(); }, ended_with(row.status), exactly(on_stdout ? "" : line));
    }
}

// In a death test: the message box that the table's entry would show, as a
// line on standard output ("box: TEXT"; "box (other): TEXT" for a box with
// an owner, no error icon or a title other than the product's name).
// Flushed at once, since the abnormal end flushes nothing.
static int WINAPI box_as_line(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    const bool error_box = owner == NULL && caption != NULL && wcscmp(caption, build_product_name()) == 0 &&
                           (type & MB_ICONMASK) == MB_ICONERROR;
    printf("box%s: %s\n", error_box ? "" : " (other)", narrow_text(text).c_str());
    fflush(stdout);
    return IDOK;
}

// Where standard error leads nowhere, every row's line is also shown in a
// message box, with the same text and without its line end; where it leads
// somewhere (the NUL device is a valid handle), no box. The line on a
// stream and the status stay as they are.
TEST(failure_forms, without_standard_error_every_row_shows_its_line_in_a_box)
{
    const struct {
        const char *label;
        void (*standard_error)(void);
        bool boxed;
    } standard_errors[] = {
        {"no handle", [] { _close(_fileno(stderr)); }, true},
        {"the NUL device", [] {}, false},
    };
    for (const failure_definition &row : failure_table) {
        const raised_row raised = raise_row(row);
        const std::string on_stdout = row.stream == FAILURE_STANDARD_OUTPUT ? raised.line : "";
        const std::string box = "box: " + raised.line.substr(0, raised.line.size() - 1) + "\n";
        for (const auto &c : standard_errors) {
            SCOPED_TRACE(std::string(row.text) + ", standard error: " + c.label);
            EXPECT_EXIT(
                {
                    keep_only_stdout();
                    c.standard_error();
                    system_calls.MessageBoxW = box_as_line;
                    raised.raise();
                },
                ended_with(row.status), exactly(on_stdout + (c.boxed ? box : "")));
        }
    }
    // A handle value that a parent passed on but that names nothing open.
    const raised_row raised = raise_row(failure_table[FAILURE_LOAD_LIBRARY]);
    EXPECT_EXIT(
        {
            keep_only_stdout();
            CloseHandle((HANDLE)_get_osfhandle(_fileno(stderr)));
            system_calls.MessageBoxW = box_as_line;
            raised.raise();
        },
        ended_with(FAILURE_EXIT_CODE), exactly("box: " + raised.line.substr(0, raised.line.size() - 1) + "\n"));
}

// UTF-8 of a wide text as the tests expect it, a lone surrogate as U+FFFD.
static std::string utf8(const std::wstring &text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(text[++i] - 0xDC00);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80) {
            bytes += (char)c;
        } else if (c < 0x800) {
            bytes += (char)(0xC0 | (c >> 6));
            bytes += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += (char)(0xE0 | (c >> 12));
            bytes += (char)(0x80 | ((c >> 6) & 0x3F));
            bytes += (char)(0x80 | (c & 0x3F));
        } else {
            bytes += (char)(0xF0 | (c >> 18));
            bytes += (char)(0x80 | ((c >> 12) & 0x3F));
            bytes += (char)(0x80 | ((c >> 6) & 0x3F));
            bytes += (char)(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

// Quoted texts with characters outside the C locale, which the runtime's
// %ls stopped at: each arrives whole in UTF-8 on a stream that is not a
// console, also past the first piece of the line's buffer with a surrogate
// pair across the pieces' border, and a lone surrogate neither ends the
// line nor the process.
TEST(failure_forms, quoted_texts_arrive_whole_in_utf8)
{
    // The units of the line before the path.
    const size_t prefix = support::failure_text(FAILURE_OPEN_FOR_WRITING).find("%ls");
    // The pair's first unit is the last of the first piece of 1024 units.
    const std::wstring across = std::wstring(1023 - prefix, L'a') + L"\U0001F600z";
    const struct {
        const char *label;
        std::wstring path;
    } cases[] = {
        {"Japanese and Latin-1", L"C:\\tmp_\u65e5\u672c\\J\u00fcrgen\\onefile_1_2_x\\a.txt"},
        {"lone surrogates", L"C:\\a\xD800" L"b\\\xDC00"},
        {"surrogate pair across the pieces", across},
        {"a path of 4095 units", std::wstring(4094, L'\u00e9') + L"x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string line = support::quoted_failure_line(FAILURE_OPEN_FOR_WRITING, utf8(c.path), "\n");
        EXPECT_EXIT({ keep_only_stderr(); fail_open_for_writing(c.path.c_str()); },
                    ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE), exactly(line));
    }
    std::wstring directory = L"C:\\tmp_\u65e5\u672c\\J\u00fcrgen\\fixed";
    EXPECT_EXIT({ keep_only_stderr(); fail_target_exists(directory.c_str()); },
                ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE),
                exactly(support::quoted_failure_line(FAILURE_TARGET_EXISTS, utf8(directory), "\n")));
    std::wstring spec = L"{TEMP}\\\u65e5\u672c_{NOPE}";
    EXPECT_EXIT({ keep_only_stderr(); fail_spec_expansion(spec.c_str()); }, ended_abnormally,
                exactly(support::quoted_failure_line(FAILURE_SPEC_EXPANSION, utf8(spec), "\n")));
}

// A console takes the line's UTF-16 units themselves. Wine gives a program
// here no console that reports its mode, so the table stands in for one:
// every handle reports a console, and what WriteConsoleW is handed is kept.
static std::wstring console_text;
static int console_writes;

static BOOL WINAPI every_handle_a_console(HANDLE, LPDWORD mode)
{
    *mode = ENABLE_PROCESSED_OUTPUT;
    return TRUE;
}

static BOOL WINAPI kept_console_write(HANDLE, const void *units, DWORD count, LPDWORD written, LPVOID)
{
    console_writes++;
    console_text.append((const wchar_t *)units, count);
    *written = count;
    return TRUE;
}

// In a death test: the units handed to the console, as hex on standard output.
static BOOL WINAPI console_write_as_hex(HANDLE, const void *units, DWORD count, LPDWORD written, LPVOID)
{
    for (DWORD i = 0; i < count; i++)
        printf("%04x ", (unsigned)((const wchar_t *)units)[i]);
    *written = count;
    return TRUE;
}

TEST(failure_forms, a_console_is_written_the_wide_text_with_its_line_end)
{
    system_calls.GetConsoleMode = every_handle_a_console;
    system_calls.WriteConsoleW = kept_console_write;
    console_text.clear();
    console_writes = 0;
    const char *message = failure_table[FAILURE_LOAD_LIBRARY].text;
    std::string through_stream = captured_stderr([&] { print_os_error(message, ERROR_ACCESS_DENIED); });
    system_calls = system_call_defaults;
    std::string line = os_error_line(message, ERROR_ACCESS_DENIED);
    line.insert(line.size() - 1, "\r");
    EXPECT_EQ(narrow_text(console_text), line);
    EXPECT_EQ(console_writes, 1) << "the line goes out in one write";
    EXPECT_EQ(through_stream, "") << "the console line also went through the stream";

    const std::wstring path = L"C:\\tmp_\u65e5\u672c\\J\u00fcrgen\\\xD800x";
    std::wstring expected = support::quoted_failure_line(FAILURE_OPEN_FOR_WRITING, path, L"\r\n");
    std::string hex;
    for (wchar_t unit : expected) {
        char piece[8];
        snprintf(piece, sizeof piece, "%04x ", (unsigned)unit);
        hex += piece;
    }
    EXPECT_EXIT(
        {
            keep_only_stdout();
            system_calls.GetConsoleMode = every_handle_a_console;
            system_calls.WriteConsoleW = console_write_as_hex;
            fail_open_for_writing(path.c_str());
        },
        ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE), exactly(hex));
}

TEST(abnormal_end, ends_at_once_without_flushing_standard_output)
{
    ULONGLONG started = GetTickCount64();
    EXPECT_EXIT(
        {
            keep_only_stdout();
            printf("buffered, never flushed");
            abnormal_end();
        },
        ended_abnormally, exactly(""));
    // Loose: a crash debugger, a dialog or a wait would take far longer than
    // starting the instance under Wine does.
    EXPECT_LT(GetTickCount64() - started, 10000u);
}

static DWORD WINAPI end_abnormally_on_this_thread(void *)
{
    abnormal_end();
}

TEST(abnormal_end, ends_the_whole_process_from_another_thread)
{
    EXPECT_EXIT(
        {
            HANDLE thread = CreateThread(NULL, 0, end_abnormally_on_this_thread, NULL, 0, NULL);
            WaitForSingleObject(thread, 10000);
            // Reached only when the other thread's end left this one running.
            exit(3);
        },
        ended_abnormally, "");
}
