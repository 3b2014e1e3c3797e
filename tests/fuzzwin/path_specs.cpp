// Path-spec expansion against a model: generated specs (literal text, keys of
// the table in any letter case, unknown and empty keys, unclosed and restarted
// placeholders, stray closing braces, overlong keys) with generated run
// variables, temporary folder and program name, into result buffers of many
// capacities, tiny ones included. Every buffer is followed by a guard of
// sentinel units that must survive. A case returns true with exactly the
// model's text or false with exactly the part expanded so far; a case whose
// value cannot fit must end the process abnormally, which it does in a
// subprocess that expands into memory shared with this process, so the guard
// is checked there too.
#include <windows.h>
#include <shlobj.h>

#include <stdio.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "generated_cases.h"
#include "paths/path_spec.h"

#define GUARD_UNITS 64
#define SENTINEL ((wchar_t)0xa55a)
#define MAX_CAPACITY 4096
// Exit code of a subprocess in which the case's values fit after all.
#define SUBPROCESS_VALUES_FIT 6

namespace {

const wchar_t *const table_keys[] = {
    L"TEMP", L"PROGRAM", L"PROGRAM_BASE", L"PROGRAM_DIR", L"PID", L"HOME", L"CACHE_DIR",
    L"PRODUCT", L"VERSION", L"FILE_VERSION", L"PRODUCT_VERSION", L"RANDOM", L"TIME_US", L"TIME",
};
const wchar_t *const unknown_keys[] = {L"", L"NOPE", L"TEMP ", L" TEMP", L"TEMPX", L"PRODUCTS", L"TIMEUS", L"P\u00cfD"};
const wchar_t literal_units[] = {L'a', L'Z', L'0', L'_', L'.', L' ', L'\\', L'\\', L'}', L':', 0x00e9, 0x4e2d, 0xd83d,
                                 0xde00};
const uint32_t capacities[] = {1, 2, 3, 4, 5, 8, 11, 12, 13, 16, 24, 40, 64, 100, 260, 1000, 4096};

// ---- One case ---------------------------------------------------------------

enum variable_state { ABSENT, EMPTY, VALID, NOT_DIGITS };

struct spec_case {
    std::wstring spec;
    uint32_t capacity;
    std::wstring temp_folder; // the TMP value set for GetTempPathW
    std::wstring program;     // element 0 of the C runtime's argument vector
    variable_state parent;
    std::wstring parent_value;
    variable_state random_token;
    std::wstring random_value;
    variable_state time_us;
    std::wstring time_us_value;
    variable_state start;
    std::wstring start_value;
};

std::wstring digits(case_random &random, uint32_t count)
{
    std::wstring text;
    for (uint32_t i = 0; i < count; i++)
        text += (wchar_t)(L'0' + random.below(10));
    return text;
}

std::wstring key_in_any_case(case_random &random, const wchar_t *key)
{
    std::wstring text = key;
    for (wchar_t &unit : text)
        if (unit >= L'A' && unit <= L'Z' && random.one_in(4))
            unit += L'a' - L'A';
    return text;
}

std::wstring generated_path(case_random &random, uint32_t max_levels)
{
    std::wstring path = random.one_in(6) ? L"D:" : L"C:";
    uint32_t levels = random.below(max_levels + 1);
    for (uint32_t level = 0; level < levels; level++) {
        path += L'\\';
        uint32_t length = 1 + random.below(random.one_in(8) ? 60 : 8);
        for (uint32_t i = 0; i < length; i++)
            path += L"ab Z9.-\u00e9"[random.below(8)];
    }
    return path;
}

spec_case generated_case(uint64_t seed, uint64_t index)
{
    case_random random(seed, index);
    spec_case c;
    uint32_t tokens = random.below(9);
    for (uint32_t t = 0; t < tokens; t++) {
        switch (random.below(12)) {
        case 0: case 1: case 2: case 3: {
            uint32_t length = 1 + random.below(6);
            for (uint32_t i = 0; i < length; i++)
                c.spec += literal_units[random.below(ARRAYSIZE(literal_units))];
            break;
        }
        case 4: case 5: case 6: case 7: case 8:
            c.spec += L"{" + key_in_any_case(random, table_keys[random.below(ARRAYSIZE(table_keys))]) + L"}";
            break;
        case 9:
            c.spec += L"{" + std::wstring(unknown_keys[random.below(ARRAYSIZE(unknown_keys))]) + L"}";
            break;
        case 10: // a brace inside a key starts it afresh
            c.spec += L"{AB{" + key_in_any_case(random, table_keys[random.below(ARRAYSIZE(table_keys))]) + L"}";
            break;
        default: // a key longer than the key buffer, or one left open
            if (random.one_in(8))
                c.spec += L"{" + std::wstring(1023 + random.below(3), L'K') + L"}";
            else
                c.spec += L"{TEMP";
            break;
        }
    }
    c.capacity = random.one_in(3) ? 1 + random.below(300) : capacities[random.below(ARRAYSIZE(capacities))];

    c.temp_folder = generated_path(random, 4);
    if (random.one_in(3))
        c.temp_folder.append(1 + random.below(3), L'\\');
    c.program = random.one_in(5) ? L"" : generated_path(random, 3);
    switch (random.below(6)) {
    case 0: c.program += L"\\launcher.exe"; break;
    case 1: c.program += L"\\LAUNCHER.EXE"; break;
    case 2: c.program = L".exe"; break;
    case 3: c.program = L"launcher.ExE"; break;
    case 4: c.program = L"noext"; break;
    default: c.program += L"\\x.exe.txt"; break;
    }

    c.parent = (variable_state)random.below(4);
    if (c.parent == VALID)
        c.parent_value = digits(random, 1 + random.below(random.one_in(4) ? 300 : 10));
    if (c.parent == NOT_DIGITS) {
        static const wchar_t *const spoilers[] = {L"+", L"-", L" ", L"x", L"\u00b2"};
        c.parent_value = digits(random, random.below(4));
        c.parent_value.insert(random.below((uint32_t)c.parent_value.size() + 1), spoilers[random.below(5)]);
    }
    c.random_token = (variable_state)random.below(3);
    if (c.random_token == VALID) {
        static const wchar_t alphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 11; i++)
            c.random_value += alphabet[random.below(64)];
    }
    c.time_us = (variable_state)random.below(3);
    if (c.time_us == VALID)
        c.time_us_value = digits(random, 6);
    c.start = (variable_state)random.below(3);
    if (c.start == VALID)
        c.start_value = digits(random, 1 + random.below(20));
    return c;
}

// ---- The process state a case runs in -----------------------------------------

void set_variable(const wchar_t *name, variable_state state, const std::wstring &value)
{
    SetEnvironmentVariableW(name, state == ABSENT ? NULL : state == EMPTY ? L"" : value.c_str());
}

std::wstring read_variable(const wchar_t *name)
{
    wchar_t value[32768];
    DWORD length = GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    return length == 0 || length >= ARRAYSIZE(value) ? L"" : value;
}

wchar_t program_text[8192];

void enter_case(const spec_case &c)
{
    SetEnvironmentVariableW(L"TMP", c.temp_folder.c_str());
    SetEnvironmentVariableW(L"TEMP", L"C:\\not-the-tmp-folder");
    set_variable(L"MERVAX_ONEFILE_PARENT", c.parent, c.parent_value);
    set_variable(L"MERVAX_ONEFILE_RANDOM", c.random_token, c.random_value);
    set_variable(L"MERVAX_ONEFILE_TIME_US", c.time_us, c.time_us_value);
    set_variable(L"MERVAX_ONEFILE_START", c.start, c.start_value);
    wcscpy(program_text, c.program.c_str());
    __wargv[0] = program_text;
}

int64_t clock_ticks()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

// ---- The model ------------------------------------------------------------------

enum model_result { RETURNS_TRUE, RETURNS_FALSE, ENDS_ABNORMALLY };

// The values of the keys the process cannot choose: computed ones are filled
// in after the run from the variables the expansion stored, and stand for
// texts of their fixed length before it.
struct key_values {
    std::wstring temp, home, cache, pid, random_token, time_us, start;
};

std::wstring folder_path(int folder_id)
{
    wchar_t folder[MAX_PATH];
    return SHGetFolderPathW(NULL, folder_id, NULL, SHGFP_TYPE_CURRENT, folder) == 0 ? folder : L"?";
}

key_values values_before(const spec_case &c)
{
    key_values v;
    wchar_t folder[MAX_PATH * 2];
    DWORD length = GetTempPathW(ARRAYSIZE(folder), folder);
    v.temp = length > 0 && length < ARRAYSIZE(folder) ? folder : L"";
    // The folders do not change during the run; looking them up is slow under Wine.
    static const std::wstring home = folder_path(CSIDL_PROFILE);
    static const std::wstring cache = folder_path(CSIDL_LOCAL_APPDATA);
    v.home = home;
    v.cache = cache;
    v.pid = c.parent == VALID || c.parent == NOT_DIGITS ? c.parent_value : std::to_wstring(GetCurrentProcessId());
    v.random_token = c.random_token == VALID ? c.random_value : std::wstring(11, L'?');
    v.time_us = c.time_us == VALID ? c.time_us_value : std::wstring(6, L'?');
    v.start = c.start == VALID ? c.start_value : std::to_wstring(clock_ticks());
    return v;
}

bool equal_ignoring_case(const std::wstring &a, const wchar_t *b)
{
    size_t n = wcslen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (towupper(a[i]) != towupper(b[i]))
            return false;
    return true;
}

bool all_digits(const std::wstring &text)
{
    for (wchar_t unit : text)
        if (!iswctype(unit, _DIGIT))
            return false;
    return true;
}

// The expansion as the path-spec rules describe it, on std::wstring.
model_result model_expand(const spec_case &c, const key_values &v, std::wstring &out)
{
    out.clear();
    uint64_t remaining = c.capacity;
    bool key_open = false;
    std::wstring key;
    for (wchar_t unit : c.spec) {
        if (unit == L'{') {
            key_open = true;
            key.clear();
            continue;
        }
        if (key_open && unit != L'}') {
            key += unit;
            continue;
        }
        if (!key_open) { // literal text, a stray } included
            if (remaining < 2)
                return RETURNS_FALSE;
            out += unit;
            remaining--;
            continue;
        }
        key_open = false;
        size_t which = ARRAYSIZE(table_keys);
        for (size_t k = 0; k < ARRAYSIZE(table_keys) && key.size() <= 1023; k++)
            if (equal_ignoring_case(key, table_keys[k])) {
                which = k;
                break;
            }
        if (which == ARRAYSIZE(table_keys))
            return RETURNS_FALSE;
        std::wstring key_name = table_keys[which];
        std::wstring value;
        bool strip = false;
        if (key_name == L"TEMP") {
            // No folder from GetTempPathW: the key does not expand. A folder
            // that does not fit ends the process, as any other value does.
            if (v.temp.empty())
                return RETURNS_FALSE;
            if (v.temp.size() + 1 > remaining)
                return ENDS_ABNORMALLY;
            value = v.temp;
            strip = true;
        } else if (key_name == L"PROGRAM" || key_name == L"PROGRAM_BASE" || key_name == L"PROGRAM_DIR") {
            if (c.program.size() + 1 > remaining)
                return ENDS_ABNORMALLY;
            value = c.program;
            if (key_name == L"PROGRAM_BASE" && value.size() >= 4 &&
                equal_ignoring_case(value.substr(value.size() - 4), L".exe"))
                value.resize(value.size() - 4);
            if (key_name == L"PROGRAM_DIR" && value.rfind(L'\\') != std::wstring::npos)
                value.resize(value.rfind(L'\\'));
        } else {
            if (key_name == L"PID")
                value = v.pid;
            else if (key_name == L"HOME")
                value = v.home, strip = true;
            else if (key_name == L"CACHE_DIR")
                value = v.cache, strip = true;
            else if (key_name == L"PRODUCT")
                value = build_product_name();
            else if (key_name == L"RANDOM")
                value = v.random_token;
            else if (key_name == L"TIME_US")
                value = v.time_us;
            else if (key_name == L"TIME")
                value = v.start;
            else
                value = L"1.1.0.0"; // VERSION, FILE_VERSION, PRODUCT_VERSION
            if (key_name == L"PID" && !all_digits(value))
                return ENDS_ABNORMALLY;
            if (value.size() + 1 > remaining)
                return ENDS_ABNORMALLY;
        }
        out += value;
        remaining -= value.size();
        // The trailing backslashes of everything written so far.
        while (strip && !out.empty() && out.back() == L'\\') {
            out.pop_back();
            remaining++;
        }
    }
    return RETURNS_TRUE;
}

// ---- Running one case -------------------------------------------------------------

void fill_sentinels(wchar_t *buffer, uint32_t capacity)
{
    for (uint32_t i = 0; i < capacity + GUARD_UNITS; i++)
        buffer[i] = SENTINEL;
}

bool guard_intact(const wchar_t *buffer, uint32_t capacity)
{
    for (uint32_t i = capacity; i < capacity + GUARD_UNITS; i++)
        if (buffer[i] != SENTINEL)
            return false;
    return true;
}

// The run variables the expansion made up must have their fixed forms.
std::string stored_value_fault(const spec_case &c, const key_values &after, int64_t before_ticks, int64_t after_ticks)
{
    if (c.random_token != VALID && !after.random_token.empty()) {
        if (after.random_token.size() != 11 ||
            after.random_token.find_first_not_of(
                L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::wstring::npos)
            return "stored run token [" + shown(after.random_token) + "] is not 11 base64url characters";
    }
    if (c.time_us != VALID && !after.time_us.empty() && (after.time_us.size() != 6 || !all_digits(after.time_us)))
        return "stored TIME_US [" + shown(after.time_us) + "] is not 6 digits";
    if (c.start != VALID && !after.start.empty()) {
        int64_t ticks = _wtoi64(after.start.c_str());
        if (!all_digits(after.start) || ticks < before_ticks || ticks > after_ticks)
            return "stored TIME [" + shown(after.start) + "] is not the clock during the expansion";
    }
    return "";
}

struct tally {
    uint32_t in_process = 0, returned_true = 0, returned_false = 0, subprocess = 0, enlarged = 0, not_run = 0;
    uint32_t failures = 0;
};

void report(uint64_t seed, uint64_t index, const spec_case &c, const std::string &fault, const std::wstring &expected,
            const std::wstring &got)
{
    fprintf(stderr, "FAIL path spec seed %llu case %llu: %s\n", (unsigned long long)seed, (unsigned long long)index,
            fault.c_str());
    fprintf(stderr, "  spec [%s] capacity %u\n", shown(c.spec).substr(0, 600).c_str(), c.capacity);
    fprintf(stderr, "  TMP [%s] program [%s] parent [%s] random [%s] time_us [%s] start [%s]\n",
            shown(c.temp_folder).c_str(), shown(c.program).c_str(), shown(c.parent_value).c_str(),
            shown(c.random_value).c_str(), shown(c.time_us_value).c_str(), shown(c.start_value).c_str());
    fprintf(stderr, "  expected [%s]\n  got      [%s]\n", shown(expected).substr(0, 600).c_str(),
            shown(got).substr(0, 600).c_str());
}

void run_in_process(uint64_t seed, uint64_t index, const spec_case &c, model_result predicted, tally &t)
{
    static wchar_t buffer[MAX_CAPACITY + GUARD_UNITS];
    fill_sentinels(buffer, c.capacity);
    int64_t before_ticks = clock_ticks();
    bool result = expand_path_spec(buffer, c.spec.c_str(), c.capacity);
    int64_t after_ticks = clock_ticks();

    // The model again, with the values the expansion stored.
    key_values after = values_before(c);
    after.random_token = read_variable(L"MERVAX_ONEFILE_RANDOM");
    after.time_us = read_variable(L"MERVAX_ONEFILE_TIME_US");
    after.start = read_variable(L"MERVAX_ONEFILE_START");
    std::wstring expected;
    model_result again = model_expand(c, after, expected);

    std::string fault;
    std::wstring got;
    if (!guard_intact(buffer, c.capacity))
        fault = "wrote past the result buffer";
    else if (wmemchr(buffer, 0, c.capacity) == NULL)
        fault = "left no terminator in the result buffer";
    else
        got = buffer;
    if (fault.empty() && again != predicted)
        fault = "the computed values changed the outcome"; // a stored value of another length
    if (fault.empty() && result != (predicted == RETURNS_TRUE))
        fault = result ? "returned true where the expansion cannot be whole" : "returned false for a whole expansion";
    if (fault.empty() && got != expected)
        fault = result ? "returned true with another text" : "returned false with another partial text";
    if (fault.empty())
        fault = stored_value_fault(c, after, before_ticks, after_ticks);
    t.in_process++;
    (result ? t.returned_true : t.returned_false)++;
    if (!fault.empty()) {
        report(seed, index, c, fault, expected, got);
        t.failures++;
    }
}

void run_in_subprocess(uint64_t seed, uint64_t index, const spec_case &c, tally &t)
{
    shared_memory memory((MAX_CAPACITY + GUARD_UNITS) * sizeof(wchar_t));
    wchar_t *shared = (wchar_t *)memory.view;
    fill_sentinels(shared, c.capacity);
    uint32_t status = run_self(L"path-spec-child " + std::to_wstring(seed) + L" " + std::to_wstring(index) + L" " +
                               std::to_wstring(memory.handle_number()));
    if (status == SUBPROCESS_VALUES_FIT) {
        t.not_run++;
        return;
    }
    std::string fault;
    if (status != ABNORMAL_END_STATUS) {
        char text[96];
        snprintf(text, sizeof text, "a value that cannot fit ended the process with 0x%08x", status);
        fault = text;
    } else if (!guard_intact(shared, c.capacity)) {
        fault = "wrote past the result buffer before ending the process";
    }
    t.subprocess++;
    if (!fault.empty()) {
        report(seed, index, c, fault, L"(the abnormal end)", L"");
        t.failures++;
    }
}

} // namespace

int path_spec_cases(uint64_t seed, uint32_t count, uint32_t subprocess_limit)
{
    tally t;
    for (uint32_t index = 0; index < count && t.failures < 10; index++) {
        note_case(index);
        spec_case c = generated_case(seed, index);
        enter_case(c);
        std::wstring text;
        model_result predicted = model_expand(c, values_before(c), text);
        if (predicted != ENDS_ABNORMALLY) {
            run_in_process(seed, index, c, predicted, t);
        } else if (t.subprocess < subprocess_limit) {
            run_in_subprocess(seed, index, c, t);
        } else {
            // Past the subprocess budget (each costs a process start under
            // Wine): the same spec with room for its values, where it has any.
            c.capacity = MAX_CAPACITY;
            predicted = model_expand(c, values_before(c), text);
            if (predicted != ENDS_ABNORMALLY) {
                run_in_process(seed, index, c, predicted, t);
                t.enlarged++;
            } else {
                t.not_run++;
            }
        }
    }
    printf("path specs: seed %llu, %u generated cases: %u in process (%u true, %u false; %u of them with the "
           "capacity raised to %u), %u abnormal ends in subprocesses, %u abnormal ends not run, %u failures\n",
           (unsigned long long)seed, count, t.in_process, t.returned_true, t.returned_false, t.enlarged, MAX_CAPACITY,
           t.subprocess, t.not_run, t.failures);
    return t.failures == 0 ? 0 : 1;
}

// In the subprocess: rebuild the case and expand it into the shared memory.
// Returning means the expansion did not end the process.
int path_spec_child(uint64_t seed, uint64_t index, uint64_t mapping)
{
    spec_case c = generated_case(seed, index);
    enter_case(c);
    // The process id of this process is another one, perhaps of another
    // length: the prediction is made again with it.
    std::wstring text;
    if (model_expand(c, values_before(c), text) != ENDS_ABNORMALLY)
        return SUBPROCESS_VALUES_FIT;
    wchar_t *shared = (wchar_t *)map_shared(mapping);
    if (shared == NULL)
        return 4;
    expand_path_spec(shared, c.spec.c_str(), c.capacity);
    return 3;
}
