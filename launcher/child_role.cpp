// The child host's role decision. The host runs the application from a
// folder that the parent made and protected, so it is only taken by a
// process that the parent started itself, or by one that the application
// started from inside that folder; the environment (which anyone who starts
// it sets) proves nothing and is not read.
#include "launcher/child_role.h"

#include <stdint.h>
#include <wchar.h>
#include <windows.h>
#include <winternl.h>

#include "paths/own_path.h"
#include "paths/text.h"
#include "platform/system_calls.h"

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

bool own_creation_time(uint64_t *time)
{
    return creation_time(GetCurrentProcess(), time);
}

// The creator's image in the canonical form of own_executable_path, in a
// buffer of OWN_PATH_UNITS; false when it cannot be read whole (a cut path
// names no file). The path is the system's record of the file that the
// process was created from, which that process cannot rewrite (its module
// list lies in its own memory, where it can), and one query: reading the
// module list takes several reads of the other process's memory, 1 to 4
// ms under Wine against 0.2.
static bool canonical_image(HANDLE process, wchar_t *image)
{
    DWORD length = OWN_PATH_UNITS;
    if (!QueryFullProcessImageNameW(process, 0, image, &length) || length == 0 || length >= OWN_PATH_UNITS)
        return false;
    canonicalise_path(image, OWN_PATH_UNITS, true);
    shorten_directory_part(image, OWN_PATH_UNITS);
    return true;
}

// The folder of this process's own image in the canonical form, which is
// the run folder for the host, in a buffer of OWN_PATH_UNITS.
static const wchar_t *own_canonical_folder(void)
{
    static wchar_t folder[OWN_PATH_UNITS];
    if (folder[0] == 0) {
        append_wide(folder, own_executable_path(true), ARRAY_UNITS(folder));
        wchar_t *last_backslash = wcsrchr(folder, L'\\');
        if (last_backslash != NULL)
            *last_backslash = 0;
    }
    return folder;
}

static bool lies_in_folder(const wchar_t *path, const wchar_t *folder)
{
    size_t units = wcslen(folder);
    return units > 0 && _wcsnicmp(path, folder, units) == 0 && path[units] == L'\\';
}

host_role decide_host_role(const host_parent *parent)
{
    DWORD creator = 0;
    if (!creator_process_id(&creator) || creator == GetCurrentProcessId())
        return HOST_ROLE_REFUSED;
    // Every test asks the same open process: the id cannot change hands
    // between them.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, creator);
    if (process == NULL)
        return HOST_ROLE_REFUSED;
    static wchar_t image[OWN_PATH_UNITS];
    uint64_t created = 0, own = 0;
    host_role role = HOST_ROLE_REFUSED;
    // The creator's id is taken again once the creator has ended; the
    // creation time that the parent recorded of itself tells the two apart,
    // and one created after this process cannot be its creator.
    if (canonical_image(process, image) && creation_time(process, &created) && own_creation_time(&own) &&
        created <= own) {
        if (creator == parent->pid && created == parent->created && wcscmp(image, parent->launcher_path) == 0)
            role = HOST_ROLE_CHILD;
        // The own folder only now: the parent's own child, the usual case,
        // needs no second path canonicalised.
        else if (lies_in_folder(image, parent->run_folder != NULL ? parent->run_folder : own_canonical_folder()))
            role = HOST_ROLE_APPLICATION_INSTANCE;
    }
    system_calls.CloseHandle(process);
    return role;
}
