// The child's command line: generated argument vectors go through
// build_child_command_line, and the system's CommandLineToArgvW must split
// the result into the same vector, and the launcher's own splitter must
// split it as the system's does; so must it every generated line of units
// that matter to splitting (split_lines). Element 0 stands for the launcher's module
// path (no quotation marks, no control characters, no final backslash, as a
// file path has none); the other elements hold anything that matters to the
// quoting. A sample of the vectors also starts a process with the rebuilt
// command line, whose C runtime must hand the same vector to its main, as the
// child's runtime hands it to the application. A few fixed cases sit at the
// 32767-unit limit, each in a subprocess: the ones past it must end the
// process abnormally.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>

#include <vector>

#include "diagnostics/failure.h"
#include "generated_cases.h"
#include "launcher/child_launch.h"
#include "paths/command_line_split.h"

// Units with a meaning to the splitter or the quoting, then plain ones and
// units outside ASCII (a surrogate pair counts as two picks).
static const wchar_t argument_units[] = {
    L' ', L'\t', L'"', L'\\', L'\n', L'\v', L'\r', L'a', L'Z', L'0', L'-', L'/', L'=',
    L'^', L'&', L'%', L'\'', 0x00e9, 0x4e2d, 0x00a0, 0x3000, 0xd83d, 0xde00, 0xfffd,
};
static const wchar_t path_units[] = {L'a', L'Q', L'7', L' ', L'.', L'-', L'(', L')', 0x00e9, 0x4e2d, 0x0391};

static std::wstring generated_argument(case_random &random)
{
    std::wstring element;
    if (random.one_in(6))
        return element; // empty
    uint32_t parts = 1 + random.below(6);
    for (uint32_t p = 0; p < parts; p++) {
        // Runs of backslashes before a quotation mark, before another unit and
        // at the end are the cases the escaping rules tell apart.
        if (random.one_in(2))
            element.append(random.below(5), L'\\');
        if (random.one_in(3))
            element += L'"';
        uint32_t length = random.below(4);
        for (uint32_t i = 0; i < length; i++)
            element += argument_units[random.below(ARRAYSIZE(argument_units))];
    }
    return element;
}

static std::wstring generated_module_path(case_random &random)
{
    std::wstring path = random.one_in(4) ? L"\\\\?\\C:" : L"C:";
    uint32_t levels = 1 + random.below(4);
    for (uint32_t level = 0; level < levels; level++) {
        path += L'\\';
        uint32_t length = 1 + random.below(8);
        for (uint32_t i = 0; i < length; i++)
            path += path_units[random.below(ARRAYSIZE(path_units))];
    }
    return path + (random.one_in(3) ? L".EXE" : L".exe");
}

static std::vector<std::wstring> generated_vector(uint64_t seed, uint64_t index)
{
    case_random random(seed, index);
    std::vector<std::wstring> vector;
    vector.push_back(generated_module_path(random));
    uint32_t count = random.below(8);
    for (uint32_t i = 0; i < count; i++)
        vector.push_back(generated_argument(random));
    return vector;
}

// Vectors whose command line takes 32767 units (the most that fits) or one
// or two more: an unquoted filler alone, and a filler followed by an element
// with a blank and a final run of backslashes, which the quoting doubles.
struct boundary_case {
    size_t length;
    bool quoted;
    bool fits;
};
static const boundary_case boundaries[] = {
    {32767, false, true}, {32768, false, false}, {32767, true, true}, {32769, true, false},
};
static const uint64_t boundary_cases = ARRAYSIZE(boundaries);

static std::vector<std::wstring> boundary_vector(const boundary_case &b)
{
    std::wstring module = L"C:\\boundary\\x.exe";
    if (!b.quoted)
        return {module, std::wstring(b.length - module.size() - 1, L'f')};
    // module, blank, filler, blank, then "a b" and 20 backslashes written as
    // 40, between quotation marks
    size_t backslashes = 20;
    size_t filler = b.length - module.size() - 1 - 1 - (2 + 3 + 2 * backslashes);
    return {module, std::wstring(filler, L'f'), L"a b" + std::wstring(backslashes, L'\\')};
}

static void build(const std::vector<std::wstring> &vector)
{
    std::vector<wchar_t *> pointers;
    for (const std::wstring &element : vector)
        pointers.push_back(const_cast<wchar_t *>(element.c_str()));
    build_child_command_line(pointers.data(), (int)pointers.size());
}

// Empty when the launcher's splitter takes line apart as the system's does,
// else how they differ.
static std::string split_difference(const wchar_t *line)
{
    static wchar_t text[SPLIT_TEXT_UNITS];
    static wchar_t *elements[SPLIT_ELEMENTS_MAX];
    int own = split_command_line(line, text, ARRAYSIZE(text), elements, ARRAYSIZE(elements));
    int count = 0;
    wchar_t **system = CommandLineToArgvW(line, &count);
    if (system == NULL)
        return "CommandLineToArgvW failed";
    std::string fault;
    if (own != count)
        fault = "the launcher's splitter made " + std::to_string(own) + " elements, the system's " +
                std::to_string(count);
    for (int i = 0; fault.empty() && i < count; i++)
        if (wcscmp(elements[i], system[i]) != 0)
            fault = "element " + std::to_string(i) + ": the launcher's splitter made [" + shown(elements[i]) +
                    "], the system's [" + shown(system[i]) + "]";
    if (fault.empty() && elements[own] != NULL)
        fault = "the launcher's elements end without a null pointer";
    LocalFree(system);
    return fault;
}

// Empty when the split gives the vector back, else what went wrong.
static std::string round_trip_fault(const std::vector<std::wstring> &vector)
{
    build(vector);
    std::string difference = split_difference(child_command_line);
    if (!difference.empty())
        return difference;
    int count = 0;
    wchar_t **split = CommandLineToArgvW(child_command_line, &count);
    if (split == NULL)
        return "CommandLineToArgvW failed";
    std::string fault;
    if ((size_t)count != vector.size())
        fault = "split into " + std::to_string(count) + " elements instead of " + std::to_string(vector.size());
    for (size_t i = 0; fault.empty() && i < vector.size(); i++)
        if (vector[i] != split[i])
            fault = "element " + std::to_string(i) + " came back as [" + shown(split[i]) + "]";
    LocalFree(split);
    return fault;
}

// What the subprocess's C runtime made of its command line.
struct echoed_vector {
    uint32_t count;
    wchar_t text[2 * CHILD_COMMAND_LINE_UNITS]; // the elements, each with its NUL
};

int echo_arguments(uint64_t handle_number)
{
    echoed_vector *echo = (echoed_vector *)map_shared(handle_number);
    if (echo == NULL)
        return 4;
    size_t at = 0;
    for (int i = 0; i < __argc; i++) {
        size_t length = wcslen(__wargv[i]) + 1;
        if (at + length > ARRAYSIZE(echo->text))
            return 4;
        wmemcpy(echo->text + at, __wargv[i], length);
        at += length;
    }
    echo->count = (uint32_t)__argc;
    return 0;
}

// The vector with this program's path as element 0, started as a process.
static std::string runtime_round_trip_fault(std::vector<std::wstring> vector)
{
    vector[0] = self_path();
    build(vector);
    shared_memory memory(sizeof(echoed_vector));
    echoed_vector *echo = (echoed_vector *)memory.view;
    echo->count = UINT32_MAX;
    SetEnvironmentVariableW(L"MERVAX_TEST_ECHO_ARGUMENTS", std::to_wstring(memory.handle_number()).c_str());
    uint32_t status = run_with_command_line(child_command_line);
    SetEnvironmentVariableW(L"MERVAX_TEST_ECHO_ARGUMENTS", NULL);
    if (status != 0 || echo->count == UINT32_MAX)
        return "the echoing process failed";
    if (echo->count != vector.size())
        return "the C runtime made " + std::to_string(echo->count) + " elements instead of " +
               std::to_string(vector.size());
    const wchar_t *element = echo->text;
    for (size_t i = 0; i < vector.size(); i++) {
        if (vector[i] != element)
            return "the C runtime made element " + std::to_string(i) + " [" + shown(element) + "]";
        element += wcslen(element) + 1;
    }
    return "";
}

static void report(const char *what, uint64_t seed, uint64_t index, const std::vector<std::wstring> &vector,
                   const std::string &fault)
{
    fprintf(stderr, "FAIL %s seed %llu case %llu: %s\n", what, (unsigned long long)seed, (unsigned long long)index,
            fault.c_str());
    for (size_t i = 0; i < vector.size(); i++)
        fprintf(stderr, "  element %zu: [%s]\n", i, shown(vector[i]).substr(0, 400).c_str());
    fprintf(stderr, "  command line: [%s]\n", shown(child_command_line).substr(0, 800).c_str());
}

int command_line_cases(uint64_t seed, uint32_t count, uint32_t runtime_samples)
{
    uint32_t failures = 0, sampled = 0;
    uint64_t elements = 0;
    uint32_t sample_every = runtime_samples == 0 ? 0 : (count + runtime_samples - 1) / runtime_samples;
    for (uint32_t index = 0; index < count && failures < 10; index++) {
        note_case(index);
        std::vector<std::wstring> vector = generated_vector(seed, index);
        elements += vector.size();
        std::string fault = round_trip_fault(vector);
        if (!fault.empty()) {
            report("command line", seed, index, vector, fault);
            failures++;
        } else if (sample_every != 0 && index % sample_every == 0) {
            sampled++;
            fault = runtime_round_trip_fault(vector);
            if (!fault.empty()) {
                report("command line through the C runtime", seed, index, vector, fault);
                failures++;
            }
        }
    }
    for (uint64_t which = 0; which < boundary_cases; which++) {
        uint32_t status = run_self(L"command-line-child " + std::to_wstring(which));
        // Past the limit the launch fails with exit code 2, as it fails when
        // the system refuses a command line that is too long.
        uint32_t expected = boundaries[which].fits ? 0 : FAILURE_EXIT_CODE;
        if (status != expected) {
            fprintf(stderr, "FAIL boundary command line of %zu units: the builder ended with 0x%08x instead of "
                            "0x%08x\n", boundaries[which].length, status, expected);
            failures++;
        }
    }
    printf("command lines: seed %llu, %u generated vectors (%llu elements), %u of them through the C runtime, "
           "%llu boundary cases, %u failures\n",
           (unsigned long long)seed, count, (unsigned long long)elements, sampled,
           (unsigned long long)boundary_cases, failures);
    return failures == 0 ? 0 : 1;
}

// In the subprocess: one boundary case. 0 when it fits and splits back at its
// planned length; a command line past the limit must end the process before
// the builder returns.
int command_line_child(uint64_t which)
{
    if (which >= boundary_cases)
        return 4;
    std::vector<std::wstring> vector = boundary_vector(boundaries[which]);
    std::string fault = round_trip_fault(vector);
    if (fault.empty() && wcslen(child_command_line) != boundaries[which].length)
        fault = "the boundary case has another length than planned";
    if (!fault.empty()) {
        report("boundary command line", 0, which, vector, fault);
        return 5;
    }
    return 0;
}

// Units that steer the splitter, weighted towards the ones that interact
// (runs of backslashes and quotation marks, separators), and a few others.
static const wchar_t line_units[] = {L' ', L' ', L'\t', L'"', L'"', L'"', L'\\', L'\\', L'\\',
                                     L'a', L'b', L'\n', L'\v', L'\r', 0x00e9, 0x3000};

static std::wstring generated_line(uint64_t seed, uint64_t index)
{
    case_random random(seed, index);
    std::wstring line;
    uint32_t length = random.below(24);
    for (uint32_t i = 0; i < length; i++)
        line += line_units[random.below(ARRAYSIZE(line_units))];
    return line;
}

int split_lines(uint64_t seed, uint32_t count)
{
    uint32_t failures = 0;
    // The empty line, where both name the program itself, then the
    // generated ones.
    for (uint64_t index = 0; index <= count && failures < 10; index++) {
        note_case(index);
        std::wstring line = index == 0 ? L"" : generated_line(seed, index);
        std::string fault = split_difference(line.c_str());
        if (!fault.empty()) {
            fprintf(stderr, "FAIL split seed %llu case %llu: %s\n  line: [%s]\n", (unsigned long long)seed,
                    (unsigned long long)index, fault.c_str(), shown(line).c_str());
            failures++;
        }
    }
    printf("split lines: seed %llu, the empty line and %u generated lines, %u failures\n", (unsigned long long)seed,
           count, failures);
    return failures == 0 ? 0 : 1;
}
