// The system calls that tests fault and the benchmark times, reached through
// one table of function pointers instead of the import table. The launcher
// calls these (and only these) as system_calls.NAME(...); a test program or
// the benchmark's traced launcher replaces an entry by its name before the
// calls it watches, and system_call_defaults holds the system's own.
//
// Every other system call is made directly: a call joins the table only when
// a test must make it fail or record it, or the benchmark times it.
#pragma once

#include <windows.h>

// Creates the directory `path`, which must not exist yet, with `security`
// (may be NULL) and returns it open, in the same call: listing access, read
// and write sharing and no delete sharing, so that from the instant the name
// exists nobody can rename or delete the directory, or claim it for removal,
// until the handle is closed. INVALID_HANDLE_VALUE, with the last error set
// as CreateDirectoryW sets it (ERROR_ALREADY_EXISTS for a name taken by
// anything, ERROR_PATH_NOT_FOUND for a missing parent), when it was not made.
typedef HANDLE(WINAPI *create_held_directory_call)(LPCWSTR path, LPSECURITY_ATTRIBUTES security);

struct system_call_table {
    // Child launch and clean-up: the handle the two threads share, and the
    // job that ends the child with the parent.
    decltype(&::CreateProcessW) CreateProcessW;
    decltype(&::AssignProcessToJobObject) AssignProcessToJobObject;
    decltype(&::ResumeThread) ResumeThread;
    decltype(&::DuplicateHandle) DuplicateHandle;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::GetExitCodeProcess) GetExitCodeProcess;
    decltype(&::TerminateProcess) TerminateProcess;
    decltype(&::CloseHandle) CloseHandle;
    // Extraction: folders and files, and the run's own fresh folder.
    decltype(&::CreateDirectoryW) CreateDirectoryW;
    create_held_directory_call create_held_directory;
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::WriteFile) WriteFile;
    // Removal of the target directory and its retry pauses.
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::FindFirstFileW) FindFirstFileW;
    decltype(&::FindNextFileW) FindNextFileW;
    decltype(&::FindClose) FindClose;
    decltype(&::DeleteFileW) DeleteFileW;
    decltype(&::RemoveDirectoryW) RemoveDirectoryW;
    decltype(&::Sleep) Sleep;
    // The token's user and elevation, which decide who may change the run
    // folder (launcher/run_folder_security.h).
    decltype(&::GetTokenInformation) GetTokenInformation;
    // The {TEMP} key's folder, which the system may refuse to give.
    decltype(&::GetTempPathW) GetTempPathW;
    // Messages: whether a stream is a console, and the UTF-16 text written
    // to one.
    decltype(&::GetConsoleMode) GetConsoleMode;
    decltype(&::WriteConsoleW) WriteConsoleW;
    // The role decision's creation times, which tell a parent from a later
    // process that took its id.
    decltype(&::GetProcessTimes) GetProcessTimes;
};

// What the launcher calls. Changed only by the program that links the
// launcher, and only while none of the launcher's threads is making these
// calls (before the run, or between two cases of a test).
extern system_call_table system_calls;
extern const system_call_table system_call_defaults;
