// The system calls that tests fault and the benchmark times, reached through
// one table of function pointers instead of the import table. The launcher
// calls these only as system_calls.NAME(...), everywhere (the build's
// tabled_calls_only check refuses a direct call), so that a test that
// replaces an entry by its name sees every use of it; system_call_defaults
// holds the system's own.
//
// Every other system call is made directly: a call joins the table only when
// a test must make it fail or record it, or the benchmark times it.
#pragma once

#include <windows.h>
#include <aclapi.h>

// Creates the directory `path`, which must not exist yet, with `security`
// (may be NULL) and returns it open, in the same call: listing access, read
// and write sharing and no delete sharing, so that from the instant the name
// exists nobody can rename or delete the directory, or claim it for removal,
// until the handle is closed. INVALID_HANDLE_VALUE, with the last error set
// as CreateDirectoryW sets it (ERROR_ALREADY_EXISTS for a name taken by
// anything, ERROR_PATH_NOT_FOUND for a missing parent), when it was not made.
typedef HANDLE(WINAPI *create_held_directory_call)(LPCWSTR path, LPSECURITY_ATTRIBUTES security);

// Opens below `directory`, a handle the caller holds, the one component
// `name` of `units` units (no backslash, no NUL needed), never by a full
// path: the system converts no path and walks no folder above, and a folder
// of the path renamed or replaced after `directory` was opened cannot steer
// where the open lands. Neither follows a reparse point at `name`. The last
// error is set as the Win32 file functions set it, from the system's status.
// - create_file_below: the file created, or emptied when it exists, for
//   writing, as CreateFileW(GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS,
//   no attributes) makes it.
// - open_directory_below: the directory opened, or made when missing, and
//   held as create_held_directory holds (listing access, no delete sharing:
//   while the handle lives no one can rename or delete it); files are made
//   in it with create_file_below.
typedef HANDLE(WINAPI *open_below_call)(HANDLE directory, LPCWSTR name, size_t units);

struct system_call_table {
    // Child launch and clean-up: the handle the two threads share, the job
    // that ends the child with the parent, and the copy of the folder's hold
    // that an unbound child keeps. Every handle the launcher closes goes
    // through CloseHandle; TerminateProcess also ends the launcher's own
    // process in the abnormal end.
    decltype(&::CreateProcessW) CreateProcessW;
    decltype(&::AssignProcessToJobObject) AssignProcessToJobObject;
    // The attribute list that binds the child to its job at creation.
    decltype(&::InitializeProcThreadAttributeList) InitializeProcThreadAttributeList;
    decltype(&::UpdateProcThreadAttribute) UpdateProcThreadAttribute;
    decltype(&::ResumeThread) ResumeThread;
    decltype(&::DuplicateHandle) DuplicateHandle;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::GetExitCodeProcess) GetExitCodeProcess;
    decltype(&::TerminateProcess) TerminateProcess;
    decltype(&::CloseHandle) CloseHandle;
    // Extraction: folders and files, the run's own fresh folder and its
    // marker, and the opens that claim and check a run folder.
    decltype(&::CreateDirectoryW) CreateDirectoryW;
    create_held_directory_call create_held_directory;
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::WriteFile) WriteFile;
    // The walk's files and folders inside a folder it holds, by one name
    // each (open_below_call above).
    open_below_call create_file_below;
    open_below_call open_directory_below;
    // Removal of the target directory and its retry pauses, the sweep's
    // listing, and a claimed folder's kind. Sleep also parks the abnormal
    // end's thread should its termination return.
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::FindFirstFileW) FindFirstFileW;
    decltype(&::FindNextFileW) FindNextFileW;
    decltype(&::FindClose) FindClose;
    decltype(&::DeleteFileW) DeleteFileW;
    decltype(&::RemoveDirectoryW) RemoveDirectoryW;
    // Deletion through a handle that was checked: an entry opened without
    // following a reparse point, its final path compared with where its
    // name says it lies, then marked for deletion (FileDispositionInfo) or
    // its read-only attribute cleared (FileBasicInfo) through that handle.
    decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
    decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;
    decltype(&::Sleep) Sleep;
    // The token's user, owner and elevation, which decide who may change
    // the run folder (launcher/run_folder_security.h) and tie a marker to
    // its user, and a folder's owner and DACL, which prove a run folder.
    // Wine builds descriptors from unix owners and modes, so a foreign
    // owner, or a DACL that Wine never reports, is shown through this entry.
    // GetSecurityInfo is the launcher's own for a handle, with the system's
    // contract, over the base security calls (system_calls.cpp).
    decltype(&::GetTokenInformation) GetTokenInformation;
    decltype(&::GetSecurityInfo) GetSecurityInfo;
    // Whether the run folder's volume keeps access control at all
    // (FILE_PERSISTENT_ACLS): FAT32 and exFAT keep none.
    decltype(&::GetVolumeInformationByHandleW) GetVolumeInformationByHandleW;
    // The {TEMP} key's folder, which the system may refuse to give.
    decltype(&::GetTempPathW) GetTempPathW;
    // Messages: whether a stream is a console, and the UTF-16 text written
    // to one.
    decltype(&::GetConsoleMode) GetConsoleMode;
    decltype(&::WriteConsoleW) WriteConsoleW;
    // The box that shows a failure's line when standard error leads nowhere.
    // The system's entry loads user32 from the system folder at that moment
    // (the launcher imports no GUI library, so none is loaded at start-up);
    // it returns 0 when the library or the function cannot be had.
    decltype(&::MessageBoxW) MessageBoxW;
    // The role decision's creation times, which tell a parent from a later
    // process that took its id.
    decltype(&::GetProcessTimes) GetProcessTimes;
    // The go that lets a child host, started while the payload is still
    // being written, load the application, and the host's wait for it (or
    // for its parent's end), which the benchmark stamps on either side.
    decltype(&::SetEvent) SetEvent;
    decltype(&::WaitForMultipleObjects) WaitForMultipleObjects;
};

// What the launcher calls. Changed only by the program that links the
// launcher, and only while none of the launcher's threads is making these
// calls (before the run, or between two cases of a test).
extern system_call_table system_calls;
extern const system_call_table system_call_defaults;
