// The table of system calls that tests and the benchmark can replace. Both
// copies are constant data: the linker fills them with the addresses of the
// import stubs, so no code runs at start-up to set them.
#include "platform/system_calls.h"

#define SYSTEM_CALLS                                                                                    \
    {                                                                                                   \
        ::CreateProcessW, ::AssignProcessToJobObject, ::ResumeThread, ::DuplicateHandle,               \
            ::WaitForSingleObject, ::GetExitCodeProcess, ::TerminateProcess, ::CloseHandle,             \
            ::CreateDirectoryW, ::CreateFileW, ::WriteFile, ::GetFileAttributesW, ::FindFirstFileW,     \
            ::FindNextFileW, ::FindClose, ::DeleteFileW, ::RemoveDirectoryW, ::Sleep,                   \
            ::GetTokenInformation, ::GetTempPathW, ::GetConsoleMode, ::WriteConsoleW,                   \
            ::GetProcessTimes,                                                                          \
    }

system_call_table system_calls = SYSTEM_CALLS;
const system_call_table system_call_defaults = SYSTEM_CALLS;
