// The table of system calls that tests and the benchmark can replace, and
// the calls of it that are the launcher's own (create_held_directory,
// handle_security_info behind the GetSecurityInfo slot, and the message box
// loaded on demand).
// The linker fills both copies with the addresses of the import stubs (and
// of those functions), so no code runs at start-up to set them: the defaults
// lie in read-only data, the table the launcher calls through in writable
// data, since the programs that link the launcher change its entries.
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

// One component below a held directory, by NtCreateFile with the directory
// as its root: the name is given to the file system as it is, which for the
// names a payload may hold (no "." or "..", no trailing dot or blank, no
// device, no colon) is what CreateFileW's conversion would have made of it.
static HANDLE open_below(HANDLE directory, LPCWSTR name, size_t units, ACCESS_MASK access, ULONG share,
                         ULONG disposition, ULONG options)
{
    if (units == 0 || units > 32767 / sizeof(WCHAR)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING relative;
    // The system only reads the name.
    relative.Buffer = const_cast<PWSTR>(name);
    relative.Length = relative.MaximumLength = (USHORT)(units * sizeof(WCHAR));
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &relative, OBJ_CASE_INSENSITIVE, directory, NULL);
    IO_STATUS_BLOCK io = {};
    HANDLE opened = INVALID_HANDLE_VALUE;
    // FILE_OPEN_REPARSE_POINT: a link found at the name is opened itself,
    // so nothing made below lands outside the held directory.
    NTSTATUS status = NtCreateFile(&opened, access, &object, &io, NULL, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, NULL, 0);
    if (!NT_SUCCESS(status)) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return opened;
}

// CreateFileW's own translation of GENERIC_WRITE and CREATE_ALWAYS, with the
// attribute reading it adds to every open.
static HANDLE WINAPI create_file_below(HANDLE directory, LPCWSTR name, size_t units)
{
    return open_below(directory, name, units, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_WRITE,
                      FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE);
}

// The access and sharing of create_held_directory's hold; the traversal
// right lets the opens below go through it on a system that checks it.
static HANDLE WINAPI open_directory_below(HANDLE directory, LPCWSTR name, size_t units)
{
    return open_below(directory, name, units, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
}

// MessageBoxW from user32 of the system folder, loaded only now: a launcher
// that fails where its standard error leads nowhere is the one run that
// needs a GUI library, and a name searched for anywhere else could be a
// planted DLL.
static int WINAPI message_box_from_system_folder(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    HMODULE user32 = LoadLibraryExW(L"user32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == NULL)
        return 0;
    decltype(&::MessageBoxW) show = (decltype(&::MessageBoxW))(void *)GetProcAddress(user32, "MessageBoxW");
    if (show == NULL)
        return 0;
    return show(owner, text, caption, type);
}

// GetSecurityInfo for a handle, with its contract (a self-relative
// descriptor from LocalAlloc that the caller frees with LocalFree, the parts
// asked for pointing into it, a DACL not present as null, the system's
// error code as the result), through the base security calls that the
// system's own GetSecurityInfo also ends in for a handle. GetSecurityInfo
// itself is advapi32's, which the launcher needs for nothing else, and whose
// load with its own imports costs a run more than its whole walk of a small
// payload (Wine: a C runtime more among them).
static DWORD WINAPI handle_security_info(HANDLE handle, SE_OBJECT_TYPE, SECURITY_INFORMATION parts, PSID *owner,
                                         PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *descriptor)
{
    if (descriptor == NULL && (owner != NULL || group != NULL || dacl != NULL || sacl != NULL))
        return ERROR_INVALID_PARAMETER;
    DWORD needed = 0;
    if (GetKernelObjectSecurity(handle, parts, NULL, 0, &needed) || needed == 0) {
        DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_INVALID_SECURITY_DESCR;
    }
    PSECURITY_DESCRIPTOR made = LocalAlloc(LMEM_FIXED, needed);
    if (made == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!GetKernelObjectSecurity(handle, parts, made, needed, &needed)) {
        DWORD error = GetLastError();
        LocalFree(made);
        return error;
    }
    BOOL present = FALSE, defaulted = FALSE;
    if (owner != NULL && !GetSecurityDescriptorOwner(made, owner, &defaulted))
        *owner = NULL;
    if (group != NULL && !GetSecurityDescriptorGroup(made, group, &defaulted))
        *group = NULL;
    if (dacl != NULL && (!GetSecurityDescriptorDacl(made, &present, dacl, &defaulted) || !present))
        *dacl = NULL;
    if (sacl != NULL && (!GetSecurityDescriptorSacl(made, &present, sacl, &defaulted) || !present))
        *sacl = NULL;
    if (descriptor != NULL)
        *descriptor = made;
    else
        LocalFree(made);
    return ERROR_SUCCESS;
}

// Each slot by its name, so that no two slots of one type (CloseHandle and
// FindClose, DeleteFileW and RemoveDirectoryW) can change places unseen. The
// designators follow the declaration's order, as C++ requires (GCC refuses
// any other), and a slot left out is an error rather than a null pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
#define SYSTEM_CALLS                                                   \
    {                                                                  \
        .CreateProcessW = ::CreateProcessW,                            \
        .AssignProcessToJobObject = ::AssignProcessToJobObject,        \
        .InitializeProcThreadAttributeList = ::InitializeProcThreadAttributeList, \
        .UpdateProcThreadAttribute = ::UpdateProcThreadAttribute,      \
        .ResumeThread = ::ResumeThread,                                \
        .DuplicateHandle = ::DuplicateHandle,                          \
        .WaitForSingleObject = ::WaitForSingleObject,                  \
        .GetExitCodeProcess = ::GetExitCodeProcess,                    \
        .TerminateProcess = ::TerminateProcess,                        \
        .CloseHandle = ::CloseHandle,                                  \
        .CreateDirectoryW = ::CreateDirectoryW,                        \
        .create_held_directory = create_held_directory,                \
        .CreateFileW = ::CreateFileW,                                  \
        .WriteFile = ::WriteFile,                                      \
        .create_file_below = create_file_below,                        \
        .open_directory_below = open_directory_below,                  \
        .GetFileAttributesW = ::GetFileAttributesW,                    \
        .FindFirstFileW = ::FindFirstFileW,                            \
        .FindNextFileW = ::FindNextFileW,                              \
        .FindClose = ::FindClose,                                      \
        .DeleteFileW = ::DeleteFileW,                                  \
        .RemoveDirectoryW = ::RemoveDirectoryW,                        \
        .SetFileInformationByHandle = ::SetFileInformationByHandle,    \
        .GetFinalPathNameByHandleW = ::GetFinalPathNameByHandleW,      \
        .Sleep = ::Sleep,                                              \
        .GetTokenInformation = ::GetTokenInformation,                  \
        .GetSecurityInfo = handle_security_info,                       \
        .GetVolumeInformationByHandleW = ::GetVolumeInformationByHandleW, \
        .GetTempPathW = ::GetTempPathW,                                \
        .GetConsoleMode = ::GetConsoleMode,                            \
        .WriteConsoleW = ::WriteConsoleW,                              \
        .MessageBoxW = message_box_from_system_folder,                 \
        .GetProcessTimes = ::GetProcessTimes,                          \
        .SetEvent = ::SetEvent,                                        \
        .WaitForMultipleObjects = ::WaitForMultipleObjects,            \
    }

system_call_table system_calls = SYSTEM_CALLS;
const system_call_table system_call_defaults = SYSTEM_CALLS;
#pragma GCC diagnostic pop
