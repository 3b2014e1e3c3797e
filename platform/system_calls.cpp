// The table of system calls that tests and the benchmark can replace. Both
// copies are constant data: the linker fills them with the addresses of the
// import stubs (and of the one function of this file), so no code runs at
// start-up to set them.
#include "platform/system_calls.h"

#include <winternl.h>

// Exported by ntdll of every Windows the launcher runs on; MinGW's headers do
// not declare it.
extern "C" NTSYSAPI NTSTATUS NTAPI RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR dos_name, PUNICODE_STRING nt_name,
                                                                           PWSTR *file_part, PVOID relative_name);

// CreateDirectoryW closes the handle it creates the directory with, and any
// open that follows comes too late: in between, whoever may delete entries
// of the parent (the user's unelevated processes in their own TEMP) can move
// the fresh directory away and put one of their own under its name. Here the
// creation's own handle is kept. The path becomes an NT path through the
// system's own conversion, the one behind the Win32 file functions, so that
// every form they accept (drive, UNC, \\?\, relative, long) means the same
// here.
static HANDLE WINAPI create_held_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    UNICODE_STRING nt_path = {};
    NTSTATUS status = RtlDosPathNameToNtPathName_U_WithStatus(path, &nt_path, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    ULONG object_flags = OBJ_CASE_INSENSITIVE;
    if (security != NULL && security->bInheritHandle)
        object_flags |= OBJ_INHERIT;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &nt_path, object_flags, NULL,
                               security != NULL ? security->lpSecurityDescriptor : NULL);
    IO_STATUS_BLOCK io = {};
    HANDLE directory = INVALID_HANDLE_VALUE;
    // The access of a hold opened with CreateFileW, which adds attribute
    // reading and SYNCHRONIZE to every open (the latter needed for
    // synchronous use). Sharing is checked only against opens that ask for
    // data access: listing is such access, so an open for DELETE (a rename,
    // a removal, a claim) is refused while this handle lives. The
    // backup-intent option is CreateDirectoryW's own: it changes nothing
    // unless the token has enabled its backup and restore privileges.
    status = NtCreateFile(&directory, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &object, &io, NULL,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, NULL, 0);
    RtlFreeUnicodeString(&nt_path);
    if (!NT_SUCCESS(status)) {
        // STATUS_OBJECT_NAME_COLLISION becomes ERROR_ALREADY_EXISTS,
        // STATUS_OBJECT_PATH_NOT_FOUND ERROR_PATH_NOT_FOUND, as from
        // CreateDirectoryW.
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return directory;
}

#define SYSTEM_CALLS                                                                                    \
    {                                                                                                   \
        ::CreateProcessW, ::AssignProcessToJobObject, ::ResumeThread, ::DuplicateHandle,               \
            ::WaitForSingleObject, ::GetExitCodeProcess, ::TerminateProcess, ::CloseHandle,             \
            ::CreateDirectoryW, create_held_directory, ::CreateFileW, ::WriteFile, ::GetFileAttributesW, \
            ::FindFirstFileW, ::FindNextFileW, ::FindClose, ::DeleteFileW, ::RemoveDirectoryW, ::Sleep, \
            ::GetTokenInformation, ::GetTempPathW, ::GetConsoleMode, ::WriteConsoleW,                   \
            ::GetProcessTimes,                                                                          \
    }

system_call_table system_calls = SYSTEM_CALLS;
const system_call_table system_call_defaults = SYSTEM_CALLS;
