// The role decision. The child role skips extraction and loads the first
// entry from the folder that the run variables name, so it is taken only by
// the process that a running parent started itself: the environment alone
// (which anyone who starts the launcher sets, and which the application's
// own processes inherit from a parent that still runs) proves nothing.
#include "launcher/child_role.h"

#include <stdint.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include "paths/environment.h"
#include "paths/own_path.h"
#include "paths/text.h"
#include "platform/system_calls.h"

// The parent's image path as K32GetModuleFileNameExW reads it: 2048 units,
// far beyond the paths that programs are started from (MAX_PATH, 260, unless
// the system has long paths enabled; Wine starts none longer). A path that
// does not fit comes back cut, and a cut path is never taken for this
// executable's, so such a parent is not recognised.
#define PARENT_IMAGE_UNITS 2048

bool parse_process_id(const wchar_t *text, DWORD *id)
{
    if (text == NULL || text[0] == 0)
        return false;
    // The child names its folder with this very text ({PID}), so only the
    // form in which the parent writes its id can name the parent's folder.
    if (text[0] == L'0' && text[1] != 0)
        return false;
    uint64_t value = 0;
    for (const wchar_t *at = text; *at != 0; at++) {
        if (*at < L'0' || *at > L'9')
            return false;
        value = value * 10 + (uint64_t)(*at - L'0');
        // Checked at every digit, so that no length of digits overflows.
        if (value > 0xFFFFFFFFu)
            return false;
    }
    *id = (DWORD)value;
    return true;
}

// The id of the process that created this one, which the system keeps
// whatever became of that process since.
static bool creator_process_id(DWORD *id)
{
    PROCESS_BASIC_INFORMATION basic;
    ULONG returned = 0;
    NTSTATUS status =
        NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, &returned);
    if (status < 0)
        return false;
    *id = (DWORD)basic.InheritedFromUniqueProcessId;
    return true;
}

static bool creation_time(HANDLE process, uint64_t *time)
{
    FILETIME created, ended, kernel, user;
    if (!system_calls.GetProcessTimes(process, &created, &ended, &kernel, &user))
        return false;
    *time = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
    return true;
}

// The creator's id is taken again once the creator has ended; a process
// that holds it now and was created after this one is not the creator.
// Equal times pass: the clock that stamps them steps coarsely (a tick of
// about 15 ms on Windows), so a parent and the child it starts at once can
// share one.
static bool created_no_later_than_this_process(HANDLE process)
{
    uint64_t named = 0, own = 0;
    return creation_time(process, &named) && creation_time(GetCurrentProcess(), &own) && named <= own;
}

static bool runs_this_executable(HANDLE process)
{
    wchar_t image[PARENT_IMAGE_UNITS];
    DWORD length = K32GetModuleFileNameExW(process, NULL, image, ARRAY_UNITS(image));
    // A cut path is no path: it cannot name the same file.
    if (length == 0 || length >= ARRAY_UNITS(image))
        return false;
    canonicalise_path(image, ARRAY_UNITS(image), true);
    shorten_directory_part(image, ARRAY_UNITS(image));
    return wcscmp(image, own_executable_path(true)) == 0;
}

bool detect_child_role(void)
{
    wchar_t *value = get_environment("MERVAX_ONEFILE_PARENT");
    if (value == NULL)
        return false;
    DWORD id = 0;
    bool parsed = parse_process_id(value, &id);
    free(value);
    if (!parsed || id == GetCurrentProcessId())
        return false;
    DWORD creator = 0;
    if (!creator_process_id(&creator) || creator != id)
        return false;

    // Both remaining tests ask the same open process: the id cannot change
    // hands between them.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (process == NULL)
        return false;
    bool child = created_no_later_than_this_process(process) && runs_this_executable(process);
    system_calls.CloseHandle(process);
    return child;
}
