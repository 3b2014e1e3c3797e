// Files of the target directory, one open at a time: CreateFileW replaces an
// existing file and requests no attributes; WriteFile's count is what the
// walk goes on from. The one open handle is file-local, since the walk holds
// a single entry at a time.
#include "payload/file_sink.h"

#include <windows.h>

#include "payload/directories.h"
#include "platform/system_calls.h"

static HANDLE open_file_handle = INVALID_HANDLE_VALUE;

static bool open_file(void *, const wchar_t *path)
{
    create_parent_directories(path);
    open_file_handle =
        system_calls.CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
    return open_file_handle != INVALID_HANDLE_VALUE;
}

static uint32_t write_file(void *, const unsigned char *bytes, uint32_t count, uint32_t *written)
{
    DWORD stored = 0;
    if (!system_calls.WriteFile(open_file_handle, bytes, count, &stored, NULL))
        return GetLastError();
    // A write that reports success but stores nothing would never finish.
    if (stored == 0)
        return ERROR_WRITE_FAULT;
    *written = stored;
    return 0;
}

// Also called with no file open, by the parent's failure clean-up, which
// closes whatever entry a failure interrupted before it removes the folder.
static void close_file(void *)
{
    if (open_file_handle == INVALID_HANDLE_VALUE)
        return;
    system_calls.CloseHandle(open_file_handle);
    open_file_handle = INVALID_HANDLE_VALUE;
}

const payload_sink file_sink = {NULL, open_file, write_file, close_file};
