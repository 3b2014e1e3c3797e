// Generated-input tests of the launcher's text builders, run on Windows (under
// Wine) against the system's own functions: the child command line against
// CommandLineToArgvW, path-spec expansion against a model expansion. Cases
// come from a seeded generator; case i depends only on the seed and i, so a
// subprocess can rebuild any one of them.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>

// splitmix64: one independent stream per case.
struct case_random {
    uint64_t state;
    case_random(uint64_t seed, uint64_t index) : state(seed ^ (index * 0x9e3779b97f4a7c15ull)) {}
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // 0 to bound - 1
    uint32_t below(uint32_t bound) { return (uint32_t)(next() % bound); }
    bool one_in(uint32_t n) { return below(n) == 0; }
};

// The text with every unit outside printable ASCII as \uXXXX and backslashes
// doubled, cut after 200 units, for reports.
std::string shown(const std::wstring &text);

// This program's own path.
std::wstring self_path();
// Starts this program with the given command line (or with its own path and
// the given arguments), inheriting handles, and returns its exit code.
uint32_t run_with_command_line(std::wstring command_line);
uint32_t run_self(const std::wstring &arguments);

// Memory that an inheritable handle shares with subprocesses: the handle's
// value travels as a number on the command line or in the environment.
struct shared_memory {
    HANDLE mapping = NULL;
    void *view = NULL;
    explicit shared_memory(size_t bytes);
    ~shared_memory();
    uint64_t handle_number() const { return (uint64_t)(uintptr_t)mapping; }
};
void *map_shared(uint64_t handle_number);

// The case in hand, for the supervising process to name when this one ends
// unexpectedly (an abnormal end cannot be caught in the process itself).
void note_case(uint64_t index);

int command_line_cases(uint64_t seed, uint32_t count, uint32_t runtime_samples);
// The launcher's command-line splitter against the system's, over generated
// lines.
int split_lines(uint64_t seed, uint32_t count);
int command_line_child(uint64_t case_index);
int echo_arguments(uint64_t handle_number);
int path_spec_cases(uint64_t seed, uint32_t count, uint32_t subprocess_limit);
int path_spec_child(uint64_t seed, uint64_t case_index, uint64_t mapping);
