// What the run-mechanism tests share: the remover of their scratch folders
// (tests/unit/scratch_folder.h), snapshots of a tree,
// run folders made as a launcher makes them, and instances of this program
// started in one of its helper roles (runs_roles.cpp) with pipes on their
// standard input and output.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>

#include "launcher/run_claim.h"
#include "launcher/stale_runs.h"
#include "tests/unit/scratch_folder.h"

// The build tag of every identity in these tests, the roles' included, so
// that a folder a role marks is this program's to sweep.
#define RUNS_BUILD_TAG L"run-mechanism-tests"
// The launcher's default target folder name, as the sweep sees it.
#define DEFAULT_RUN_PATTERN L"onefile_{PID}_{TIME_US}_{RANDOM}"

// Plays the role named by argv[2] ("role" is argv[1]); returns its exit code.
int run_role(int argc, wchar_t **argv);

// Set in the environment of this program when the launcher's own child
// launch starts it (it then has the parent's command line): "exit CODE MS"
// sleeps MS ms and ends with CODE; "exit-when CODE PATH" ends with CODE once
// something is at PATH (after PROCESS_END_LIMIT_MS at the latest); "touch
// PATH" creates the file PATH and ends with 0.
#define RUNS_CHILD_VARIABLE L"MERVAX_RUNS_CHILD"

// A zstd frame of raw blocks (single segment, 4-byte content size) holding
// `content` as it is, so that every byte's place is known; with `checksum`
// the low 32 bits of its XXH64 at the end.
std::string zstd_raw_frame(const std::string &content, bool checksum);
// Bytes that do not repeat, from a fixed seed.
std::string pattern_bytes(size_t count);

// How long a process that was terminated, or that lost its job, may take to
// end: milliseconds, seconds on a loaded machine; a hang guard.
#define PROCESS_END_LIMIT_MS 60000

// A start's sweep limits, with a time budget that is only a hang guard, for
// tests of what a sweep decides rather than of what the budget stops.
sweep_limits unhurried_sweep_limits();

// GetVolumeInformationByHandleW for the system-call table, answering as a
// FAT32 or exFAT volume does: the system's flags without
// FILE_PERSISTENT_ACLS.
BOOL WINAPI volume_without_access_control(HANDLE file, LPWSTR name, DWORD name_size, LPDWORD serial,
                                          LPDWORD component_length, LPDWORD flags, LPWSTR file_system,
                                          DWORD file_system_size);

run_identity test_identity(const wchar_t *build_tag = RUNS_BUILD_TAG);
// A name of the default pattern's shape for process pid.
std::wstring run_folder_name(DWORD pid, const wchar_t *time_us = L"123456", const wchar_t *token = L"AbCdEfGh-_0");

void make_folder(const std::wstring &path);
void write_file(const std::wstring &path, const std::string &bytes);
bool path_exists(const std::wstring &path);
// Bottom-up, links removed as links and never entered.
void remove_test_tree(const std::wstring &path);
// A fresh folder made and held as a run makes its own (the system-call
// table's create_held_directory, the system's own), with the system's
// default security; INVALID_HANDLE_VALUE, after a test failure, when it was
// not made.
HANDLE make_held_folder(const std::wstring &path);
// A run folder left behind by a run of `identity` that died: marked as a
// live run marks it, some files and a sub-folder in it, hold closed.
void make_dead_run_folder(const std::wstring &path, const run_identity &identity);

// Everything below root (root itself included) as relative name -> its
// attributes, size, creation and last-write times and a hash of its bytes.
// Access times are left out: reading a marker may update them.
using tree_snapshot = std::map<std::wstring, std::string>;
tree_snapshot snapshot(const std::wstring &root);

std::string narrow(const std::wstring &text);

// An instance of this program started as `role ARGUMENTS`, its standard
// input and output on pipes and its standard error inherited. Terminated
// when the object goes away if it still runs.
class role_process {
public:
    explicit role_process(const std::wstring &arguments, DWORD creation_flags = 0);
    ~role_process();
    role_process(const role_process &) = delete;
    role_process &operator=(const role_process &) = delete;
    bool started() const { return process_ != NULL; }
    HANDLE process() const { return process_; }
    HANDLE thread() const { return thread_; }
    DWORD pid() const { return pid_; }
    // The next line of its output without the line end; empty when none
    // came within timeout_ms or the output ended.
    std::string read_line(DWORD timeout_ms = 30000);
    void send(const std::string &bytes);
    // Closes its standard input: roles that wait for it go on.
    void close_input();

private:
    HANDLE process_ = NULL, thread_ = NULL, input_ = NULL, output_ = NULL;
    DWORD pid_ = 0;
    std::string pending_;
};

// The number after "key " in a role's line, 0 when the line is another.
DWORD value_after(const std::string &line, const std::string &key);

// A process that a role started, opened by id for waiting, and terminated
// when the object goes away, so that a failing test leaves none behind.
class opened_process {
public:
    explicit opened_process(DWORD pid);
    ~opened_process();
    opened_process(const opened_process &) = delete;
    opened_process &operator=(const opened_process &) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};
