// bench_runner.exe: runs the benchmark's rounds under one Wine session and
// prints one "sample=KIND round=N key=value ..." line per measurement on
// standard output (durations in microseconds, memory in bytes), for the host
// side to sum up. Every round runs each of these once, in an order that
// turns by one place from round to round, after one warm-up round that is
// not reported:
//
//   packed   the launcher that the packer built, whole run and its parts
//   traced   the same launcher with its calls timed (bench/win/trace.cpp)
//   decode   floor_decode.exe over the same content stream
//   write    floor_write.exe over the same files
//   start    floor_nop.exe started twice, one after the other
//   before   with --before: another launcher around the same block (an
//            earlier build's), measured as packed is
//
// With --cached (the same payload packed with --cache), also:
//
//   cached_cold  the cached launcher after its cache folder was removed
//   cached_warm  the cached launcher with its folder in place
//   digest       floor_digest.exe over the cached folder's files
// and with --before-cached (the launcher given as before, packed the same):
//   before_cached_cold, before_cached_warm
//
// Usage: bench_runner --rounds N --packed EXE --traced EXE --nop EXE
//          --decode-floor EXE --write-floor EXE --stream FILE --list FILE
//          --content FILE --content-bytes N [--before EXE]
//          [--cached EXE --digest-floor EXE [--before-cached EXE]]
// The cached launcher must be packed with the cache spec
// "{TEMP}\mervax-bench-cache" (BENCH_CACHE_FOLDER below).
// Exit code 0 when every run succeeded; 1 with a message on standard error
// when a run failed or left a target directory behind.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "bench/win/stamps.h"

// A launcher that has not ended after this long is taken as hung.
static const DWORD RUN_TIMEOUT_MS = 300000;

static bench_stamps *stamps;
static double ticks_per_us;

[[noreturn]] static void give_up(const std::string &what)
{
    fprintf(stderr, "bench_runner: %s\n", what.c_str());
    exit(1);
}

static std::string narrow(const std::wstring &text)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string out(bytes > 0 ? (size_t)bytes : 0, '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], bytes, NULL, NULL);
    return out;
}

static double us(int64_t ticks)
{
    return (double)ticks / ticks_per_us;
}

struct run_result {
    int64_t start;
    int64_t end;
};

// Starts one program with a fresh record and waits for it; its standard
// output goes to the runner's standard error, so that only sample lines
// reach standard output.
static run_result run_program(const std::wstring &exe, const std::wstring &arguments)
{
    ZeroMemory(stamps, sizeof *stamps);
    stamps->layout = BENCH_STAMPS_LAYOUT;
    std::wstring command_line = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    std::vector<wchar_t> writable(command_line.begin(), command_line.end());
    writable.push_back(0);

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;

    // Wine now and then fails a process creation on a busy machine
    // (ERROR_INTERNAL_ERROR, 1359) before anything of the program ran: such
    // a start is tried again, at most twice, and only a successful one is
    // timed.
    run_result result;
    for (int attempt = 1;; attempt++) {
        result.start = bench_now();
        if (CreateProcessW(exe.c_str(), writable.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
            break;
        DWORD error = GetLastError();
        if (attempt == 3)
            give_up("cannot start " + narrow(exe) + " (error " + std::to_string(error) + ")");
        fprintf(stderr, "bench_runner: starting %s failed (error %lu); trying again\n", narrow(exe).c_str(),
                (unsigned long)error);
    }
    DWORD waited = WaitForSingleObject(process.hProcess, RUN_TIMEOUT_MS);
    result.end = bench_now();
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        give_up(narrow(exe) + " did not end within " + std::to_string(RUN_TIMEOUT_MS / 1000) + " s");
    }
    DWORD exit_code = 1;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (exit_code != 0)
        give_up(narrow(exe) + " " + narrow(arguments) + " ended with exit code " + std::to_string(exit_code));
    return result;
}

// Target directories of launchers in the temporary folder; a run that adds
// one has not cleaned up.
static int count_target_directories(void)
{
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(ARRAYSIZE(temp), temp);
    if (length == 0 || length >= ARRAYSIZE(temp))
        give_up("no temporary folder");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((std::wstring(temp) + L"onefile_*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int count = 0;
    do
        count++;
    while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

struct settings {
    int rounds = 0;
    std::wstring packed, traced, nop, decode_floor, write_floor, stream, list, content, content_bytes;
    std::wstring before; // optional
    // The cached launcher, the folder its cache spec names and the digest
    // floor; all empty without --cached.
    std::wstring cached, cache_root, digest_floor;
    // The launcher given as before with the cache; optional beside --cached.
    std::wstring before_cached;
};

// The cached launcher's cache folder, in the temporary folder.
#define BENCH_CACHE_FOLDER L"mervax-bench-cache"

// One line of key=value pairs.
struct sample_line {
    std::string text;
    sample_line(const char *kind, int round) { text = std::string("sample=") + kind + " round=" + std::to_string(round); }
    sample_line &time(const char *key, int64_t ticks)
    {
        char value[64];
        snprintf(value, sizeof value, " %s=%.1f", key, us(ticks));
        text += value;
        return *this;
    }
    sample_line &count(const char *key, uint64_t value)
    {
        text += std::string(" ") + key + "=" + std::to_string(value);
        return *this;
    }
    void print(bool report)
    {
        if (report)
            printf("%s\n", text.c_str());
        fflush(stdout);
    }
};

static void run_launcher(const char *kind, const std::wstring &exe, int round, bool report)
{
    int before = count_target_directories();
    run_result run = run_program(exe, L"");
    int leftover = count_target_directories() - before;
    if (stamps->run_code_entry == 0 || stamps->run_code_return == 0)
        give_up(std::string("the ") + kind + " launcher ran without entering the application's run_code");
    sample_line(kind, round)
        .time("total", run.end - run.start)
        .time("to_run_code", stamps->run_code_entry - run.start)
        .time("app", stamps->run_code_return - stamps->run_code_entry)
        .time("cleanup", run.end - stamps->run_code_return)
        .count("parent_peak_ws", stamps->parent_seen.peak_working_set)
        .count("parent_private_late", stamps->parent_seen.private_bytes)
        .count("child_private", stamps->child.private_bytes)
        .count("child_peak_ws", stamps->child.peak_working_set)
        .count("leftover", leftover > 0 ? (uint64_t)leftover : 0)
        .print(report);
    if (leftover > 0)
        give_up(std::string("the ") + kind + " launcher left its target directory behind");
}

static void run_packed(const settings &s, int round, bool report)
{
    run_launcher("packed", s.packed, round, report);
}

static void run_before(const settings &s, int round, bool report)
{
    run_launcher("before", s.before, round, report);
}

static void run_traced(const settings &s, int round, bool report)
{
    int before = count_target_directories();
    run_result run = run_program(s.traced, L"");
    int leftover = count_target_directories() - before;
    const bench_stamps &t = *stamps;
    if (t.parent_main == 0 || t.walk_start == 0 || t.walk_end == 0 || t.launch_call == 0 || t.child_main == 0 ||
        t.run_code_entry == 0 || t.wait_return == 0 || t.parent_main_return == 0)
        give_up("the traced launcher left stamps missing: it was not linked with the timing wrappers");
    // The walk's timed work that ran beside the child's start, off the
    // run's path: what the host did not spend waiting for the go of it,
    // shared between decoding and writing as their sums after the launch.
    const int64_t after_launch = t.decode_after_launch_ticks + t.write_after_launch_ticks;
    const int64_t waited = t.go_given != 0 ? t.child_wait_end - t.child_wait_start : 0;
    const int64_t hidden = after_launch > waited ? after_launch - waited : 0;
    const int64_t decode_hidden = after_launch > 0 ? hidden * t.decode_after_launch_ticks / after_launch : 0;
    sample_line line("traced", round);
    line.time("total", run.end - run.start)
        .time("to_run_code", t.run_code_entry - run.start)
        .time("cleanup", run.end - t.run_code_return)
        .time("parent_start", t.parent_main - run.start)
        .time("prologue", t.walk_start - t.parent_main)
        .time("walk", t.walk_end - t.walk_start)
        .time("before_launch", t.launch_call - t.walk_end)
        .time("child_start", t.child_main - t.launch_call)
        .time("child_prologue", t.run_code_entry - t.child_main)
        .time("app", t.run_code_return - t.run_code_entry)
        .time("child_exit", t.wait_return - t.run_code_return)
        .time("after_wait", t.parent_main_return - t.wait_return)
        .time("launch_prologue", t.launch_call - t.parent_main)
        .time("launch_block", t.launch_return - t.launch_call)
        .time("launch_to_go", t.go_given != 0 ? t.go_given - t.launch_call : 0)
        .time("child_waited", waited)
        .time("decode_hidden", decode_hidden)
        .time("write_hidden", hidden - decode_hidden)
        .time("parent_exit", run.end - t.parent_main_return)
        .time("decode", t.decode_ticks)
        .time("write", t.write_ticks)
        .time("removal", t.removal_ticks)
        .time("sleep", t.sleep_ticks)
        .time("probe", t.probe_ticks)
        .count("decode_calls", t.decode_calls)
        .count("write_calls", t.write_calls)
        .count("removal_calls", t.removal_calls)
        .count("sleep_calls", t.sleep_calls)
        .count("walk_private", t.walk.private_bytes)
        .count("walk_peak_ws", t.walk.peak_working_set)
        .count("decoder_bytes", t.decoder_bytes)
        .count("payload_bytes", t.payload_bytes)
        .count("child_private", t.child.private_bytes)
        .count("child_peak_ws", t.child.peak_working_set)
        .count("leftover", leftover > 0 ? (uint64_t)leftover : 0);
    for (int m = 0; m < BENCH_MARKS; m++)
        if (t.marks[m] != 0) {
            std::string key = "mark" + std::to_string(m);
            line.time(key.c_str(), t.marks[m] - t.parent_main);
        }
    line.print(report);
    if (leftover > 0)
        give_up("the traced launcher left its target directory behind");
}

static void run_decode(const settings &s, int round, bool report)
{
    run_program(s.decode_floor, L"\"" + s.stream + L"\" " + s.content_bytes);
    sample_line("decode", round)
        .time("decode", stamps->floor_ticks[0])
        .count("bytes", stamps->floor_bytes)
        .count("decoder_bytes", stamps->floor_decoder_bytes)
        .count("private", stamps->floor_memory.private_bytes)
        .print(report);
}

static void run_write(const settings &s, int round, bool report)
{
    run_program(s.write_floor, L"\"" + s.list + L"\" \"" + s.content + L"\"");
    sample_line("write", round)
        .time("write", stamps->floor_ticks[0])
        .time("delete", stamps->floor_ticks[1])
        .count("bytes", stamps->floor_bytes)
        .print(report);
}

static void run_start(const settings &s, int round, bool report)
{
    run_result first = run_program(s.nop, L"");
    run_result second = run_program(s.nop, L"");
    sample_line("start", round).time("first", first.end - first.start).time("second", second.end - second.start).print(report);
}

// Removes a tree that the cached launcher made (no link is ever inside).
static void remove_whole_tree(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_whole_tree(child);
            } else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// The one cached folder below the cache root, made by a cached run.
static std::wstring cached_folder(const settings &s)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((s.cache_root + L"\\*").c_str(), &found);
    std::wstring folder;
    if (search != INVALID_HANDLE_VALUE) {
        do
            if (wcslen(found.cFileName) == 16)
                folder = s.cache_root + L"\\" + found.cFileName;
        while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (folder.empty())
        give_up("the cached launcher left no cached folder");
    return folder;
}

static void run_cached_launcher(const std::wstring &launcher, const char *kind, const settings &s, int round,
                                bool report, bool cold)
{
    if (cold)
        remove_whole_tree(s.cache_root);
    run_result run = run_program(launcher, L"");
    if (stamps->run_code_entry == 0)
        give_up("the cached launcher ran without entering the application's run_code");
    sample_line(kind, round)
        .time("total", run.end - run.start)
        .time("to_run_code", stamps->run_code_entry - run.start)
        .print(report);
}

static void run_cached_cold(const settings &s, int round, bool report)
{
    run_cached_launcher(s.cached, "cached_cold", s, round, report, true);
}

static void run_cached_warm(const settings &s, int round, bool report)
{
    run_cached_launcher(s.cached, "cached_warm", s, round, report, false);
}

// The launcher given as before, packed with the cache: its id is the same,
// so it proves and uses the folder that either launcher made.
static void run_before_cached_cold(const settings &s, int round, bool report)
{
    run_cached_launcher(s.before_cached, "before_cached_cold", s, round, report, true);
}

static void run_before_cached_warm(const settings &s, int round, bool report)
{
    run_cached_launcher(s.before_cached, "before_cached_warm", s, round, report, false);
}

static void run_digest(const settings &s, int round, bool report)
{
    run_program(s.digest_floor, L"\"" + s.list + L"\" \"" + cached_folder(s) + L"\" \"" + s.content + L"\"");
    sample_line("digest", round)
        .time("read_digest", stamps->floor_ticks[0])
        .time("digest", stamps->floor_ticks[1])
        .count("bytes", stamps->floor_bytes)
        .print(report);
}

static settings parse_arguments(int argc, wchar_t **argv)
{
    settings s;
    std::map<std::wstring, std::wstring *> paths = {
        {L"--packed", &s.packed},       {L"--traced", &s.traced},   {L"--nop", &s.nop},
        {L"--decode-floor", &s.decode_floor}, {L"--write-floor", &s.write_floor}, {L"--stream", &s.stream},
        {L"--list", &s.list},           {L"--content", &s.content}, {L"--content-bytes", &s.content_bytes},
    };
    const std::map<std::wstring, std::wstring *> optional = {
        {L"--cached", &s.cached}, {L"--digest-floor", &s.digest_floor}, {L"--before-cached", &s.before_cached}};
    for (int i = 1; i < argc; i++) {
        std::wstring name = argv[i];
        if (i + 1 >= argc)
            give_up("option " + narrow(name) + " needs a value");
        std::wstring value = argv[++i];
        if (name == L"--rounds") {
            s.rounds = _wtoi(value.c_str());
            continue;
        }
        if (name == L"--before") {
            s.before = value;
            continue;
        }
        auto known = paths.find(name);
        auto maybe = optional.find(name);
        if (known != paths.end())
            *known->second = value;
        else if (maybe != optional.end())
            *maybe->second = value;
        else
            give_up("unknown option " + narrow(name));
    }
    if (s.rounds < 1)
        give_up("--rounds needs a number of at least 1");
    for (const auto &[name, value] : paths)
        if (value->empty())
            give_up("missing option " + narrow(name));
    if (s.cached.empty() != s.digest_floor.empty())
        give_up("--cached and --digest-floor go together");
    if (!s.before_cached.empty() && s.cached.empty())
        give_up("--before-cached needs --cached");
    if (!s.cached.empty()) {
        wchar_t temp[MAX_PATH + 1];
        DWORD length = GetTempPathW(ARRAYSIZE(temp), temp);
        if (length == 0 || length >= ARRAYSIZE(temp))
            give_up("no temporary folder");
        s.cache_root = std::wstring(temp) + BENCH_CACHE_FOLDER;
    }
    return s;
}

int wmain(int argc, wchar_t **argv)
{
    settings s = parse_arguments(argc, argv);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticks_per_us = (double)frequency.QuadPart / 1e6;

    std::wstring name = L"Local\\mervax-bench-" + std::to_wstring(GetCurrentProcessId());
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(bench_stamps), name.c_str());
    if (mapping == NULL)
        give_up("cannot create the shared record");
    stamps = (bench_stamps *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(bench_stamps));
    if (stamps == NULL)
        give_up("cannot map the shared record");
    SetEnvironmentVariableW(BENCH_STAMPS_VARIABLE, name.c_str());
    // Every launcher of the benchmark starts as a parent.
    for (const wchar_t *variable : {L"MERVAX_ONEFILE_PARENT", L"MERVAX_ONEFILE_START", L"MERVAX_ONEFILE_TIME_US",
                                    L"MERVAX_ONEFILE_RANDOM", L"MERVAX_ONEFILE_DIRECTORY", L"MERVAX_ORIGINAL_ARGV0"})
        SetEnvironmentVariableW(variable, NULL);

    run_program(s.nop, L"--memory");
    printf("baseline private=%llu peak_ws=%llu\n", (unsigned long long)stamps->floor_memory.private_bytes,
           (unsigned long long)stamps->floor_memory.peak_working_set);

    std::vector<void (*)(const settings &, int, bool)> kinds = {run_packed, run_traced, run_decode, run_write,
                                                                run_start};
    // The optional kinds run only when a launcher was given for them; the
    // digest floor reads the folder that a cached run left.
    if (!s.before.empty())
        kinds.push_back(run_before);
    if (!s.cached.empty())
        kinds.insert(kinds.end(), {run_cached_cold, run_cached_warm, run_digest});
    if (!s.before_cached.empty())
        kinds.insert(kinds.end(), {run_before_cached_cold, run_before_cached_warm});
    const size_t kind_count = kinds.size();
    for (int round = 0; round <= s.rounds; round++) {
        bool report = round > 0; // round 0 warms the caches
        for (size_t i = 0; i < kind_count; i++)
            kinds[(i + (size_t)round) % kind_count](s, round, report);
        if (report)
            fprintf(stderr, "bench_runner: round %d of %d done\n", round, s.rounds);
    }
    return 0;
}
