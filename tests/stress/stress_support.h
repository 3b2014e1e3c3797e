// What the stress tests share: the roles this program plays when it starts
// itself again, the remover of their scratch folders (tests/unit/scratch_folder.h),
// threads with a stack of a chosen size, and a census of this process's
// handles and memory.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "tests/unit/scratch_folder.h"

// Set in the environment of an instance of this program that is to play a
// role instead of running the tests: "exit CODE SLEEP_MS" (the child that
// launch_child starts: sleeps, then ends with CODE) or "extract" (computes
// the target directory from the inherited run variables and walks the
// payload in the parent role, as the launcher would).
#define STRESS_ROLE_VARIABLE L"MERVAX_STRESS_ROLE"

// What a run of this program in a role gave: its 32-bit exit code and its
// two streams.
struct role_result {
    DWORD exit_code;
    std::string out, err;
};
role_result run_role(const std::wstring &role, const std::wstring &extra_environment_name = L"",
                     const std::wstring &extra_environment_value = L"");

// The user's temporary folder without its trailing backslash.
std::wstring temp_folder(void);
bool path_exists(const std::wstring &path);
void write_file(const std::wstring &path, const std::string &bytes);
std::string read_file(const std::wstring &path);
// Removes a tree bottom-up with a loop of its own (never the launcher's
// remove_tree), so that the tests' clean-up does not depend on the code
// under test.
void remove_test_tree(const std::wstring &path);

// Runs work on a new thread whose stack reserve is `stack_bytes` and waits
// for it. A stack overflow on that thread ends the whole program.
void run_on_thread(size_t stack_bytes, const std::function<void()> &work);

// This process's open handles (those with values below the scan limit,
// far above what the tests open) and its private commit charge.
const ULONG_PTR own_handle_scan_limit = 0x10000;
DWORD own_handle_count(void);
SIZE_T own_committed_bytes(void);

std::string narrow(const std::wstring &text);
