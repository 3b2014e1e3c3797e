// generated_cases.exe: runs the generated-input tests of the launcher's text
// builders and prints the seed and the number of cases, so that a failure can
// be replayed with the same seed.
//
//   generated_cases.exe command-lines [--seed S] [--count N] [--runtime-samples K]
//   generated_cases.exe path-specs [--seed S] [--count N] [--subprocesses M]
//   generated_cases.exe split-lines [--seed S] [--count N]
//
// The cases run in a worker process that this one supervises: a case that
// ends the worker unexpectedly (the launcher's abnormal end cannot be caught
// in-process) is named with its seed. Exit code 0 when every case held, 1
// otherwise. The other verbs are the subprocesses that the tests start.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "generated_cases.h"

#define ECHO_VARIABLE L"MERVAX_TEST_ECHO_ARGUMENTS"

std::string shown(const std::wstring &text)
{
    std::string out;
    if (text.size() > 200)
        return shown(text.substr(0, 200)) + "...(" + std::to_string(text.size()) + " units)";
    for (wchar_t unit : text) {
        if (unit >= 0x20 && unit < 0x7f && unit != L'\\') {
            out += (char)unit;
        } else if (unit == L'\\') {
            out += "\\\\";
        } else {
            char escape[16];
            snprintf(escape, sizeof escape, "\\u%04x", (unsigned)unit);
            out += escape;
        }
    }
    return out;
}

std::wstring self_path()
{
    wchar_t self[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(NULL, self, ARRAYSIZE(self));
    if (length == 0 || length >= ARRAYSIZE(self)) {
        fprintf(stderr, "cannot name this program\n");
        exit(1);
    }
    return self;
}

uint32_t run_with_command_line(std::wstring command_line)
{
    std::wstring self = self_path();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // 1359: Wine found the new process gone before it had finished starting
    // (its Unix side never ran any of it); 8 and 1450: no room for another
    // process just then. None of the worker ran, so it is started again
    // after a pause, as the host's tests do.
    for (int attempt = 1;; attempt++) {
        if (CreateProcessW(self.c_str(), &command_line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
            break;
        DWORD error = GetLastError();
        bool transient = error == 1359 || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES;
        if (!transient || attempt == 3) {
            fprintf(stderr, "cannot start a subprocess: error %lu\n", error);
            exit(1);
        }
        fprintf(stderr, "the system refused a subprocess (error %lu); starting it again\n", error);
        Sleep(attempt == 1 ? 1000 : 3000);
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return code;
}

uint32_t run_self(const std::wstring &arguments)
{
    return run_with_command_line(L"\"" + self_path() + L"\" " + arguments);
}

shared_memory::shared_memory(size_t bytes)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, (DWORD)bytes, NULL);
    view = mapping != NULL ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes) : NULL;
    if (view == NULL) {
        fprintf(stderr, "cannot share memory with a subprocess: error %lu\n", GetLastError());
        exit(1);
    }
}

shared_memory::~shared_memory()
{
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

void *map_shared(uint64_t handle_number)
{
    return MapViewOfFile((HANDLE)(uintptr_t)handle_number, FILE_MAP_ALL_ACCESS, 0, 0, 0);
}

static volatile uint64_t *case_note;

void note_case(uint64_t index)
{
    if (case_note != NULL)
        *case_note = index + 1;
}

static uint64_t number_after(int &i, int argc, wchar_t **argv)
{
    if (i + 1 >= argc) {
        fprintf(stderr, "%ls needs a value\n", argv[i]);
        exit(2);
    }
    return wcstoull(argv[++i], NULL, 0);
}

int wmain(int argc, wchar_t **argv)
{
    // A subprocess that only reports the argument vector its C runtime made.
    wchar_t echo[32];
    if (GetEnvironmentVariableW(ECHO_VARIABLE, echo, ARRAYSIZE(echo)) != 0)
        return echo_arguments(wcstoull(echo, NULL, 0));

    if (argc < 2) {
        fprintf(stderr, "usage: generated_cases command-lines|path-specs|split-lines [--seed S] [--count N]\n");
        return 2;
    }
    std::wstring verb = argv[1];
    if (verb == L"command-line-child" && argc == 3)
        return command_line_child(wcstoull(argv[2], NULL, 0));
    if (verb == L"path-spec-child" && argc == 5)
        return path_spec_child(wcstoull(argv[2], NULL, 0), wcstoull(argv[3], NULL, 0), wcstoull(argv[4], NULL, 0));

    uint64_t seed = 20240501;
    uint32_t count = 20000;
    uint32_t subprocesses = 40;
    uint32_t runtime_samples = 25;
    uint64_t worker_note = 0;
    std::wstring options;
    for (int i = 2; i < argc; i++) {
        std::wstring option = argv[i];
        if (option == L"--worker") {
            worker_note = number_after(i, argc, argv);
            continue;
        }
        if (option == L"--seed")
            seed = number_after(i, argc, argv);
        else if (option == L"--count")
            count = (uint32_t)number_after(i, argc, argv);
        else if (option == L"--subprocesses")
            subprocesses = (uint32_t)number_after(i, argc, argv);
        else if (option == L"--runtime-samples")
            runtime_samples = (uint32_t)number_after(i, argc, argv);
        else {
            fprintf(stderr, "unknown option %ls\n", argv[i]);
            return 2;
        }
        options += L" " + option + L" " + argv[i];
    }
    if (verb != L"command-lines" && verb != L"path-specs" && verb != L"split-lines") {
        fprintf(stderr, "unknown verb %ls\n", argv[1]);
        return 2;
    }

    if (worker_note == 0) {
        // Supervise: the worker runs the cases and notes the one in hand.
        shared_memory note(sizeof(uint64_t));
        *(volatile uint64_t *)note.view = 0;
        uint32_t status = run_self(verb + options + L" --worker " + std::to_wstring(note.handle_number()));
        if (status == 0 || status == 1)
            return (int)status;
        uint64_t noted = *(volatile uint64_t *)note.view;
        fprintf(stderr, "FAIL %ls: the test process ended with 0x%08x during case %llu of seed %llu\n", verb.c_str(),
                status, (unsigned long long)(noted == 0 ? 0 : noted - 1), (unsigned long long)seed);
        return 1;
    }
    case_note = (volatile uint64_t *)map_shared(worker_note);
    if (verb == L"command-lines")
        return command_line_cases(seed, count, runtime_samples);
    if (verb == L"split-lines")
        return split_lines(seed, count);
    return path_spec_cases(seed, count, subprocesses);
}
