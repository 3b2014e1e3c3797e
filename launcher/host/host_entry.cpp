// The child host: the small program that the parent writes into its run
// folder and starts as its child, so that the process that runs the
// application has its image there. It carries no payload; what it must not
// take from its environment (the library's path, the parent, the options)
// comes from the record that the parent filled in its copy.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/cache_proof.h"
#include "launcher/child_host_slot.h"
#include "launcher/child_role.h"
#include "launcher/hand_off.h"
#include "launcher/library_search.h"
#include "launcher/run_folder_security.h"
#include "paths/own_path.h"
#include "paths/text.h"
#include "payload/descriptor.h"
#include "platform/system_calls.h"

extern "C" const child_host_slot child_host_record;

// The record as this process's copy of the file holds it.
static child_host_slot slot;

// Byte by byte through volatile: the compiler must not take the record's
// initial values (zero) for what the file holds.
static void read_slot(void)
{
    const volatile unsigned char *from = (const volatile unsigned char *)&child_host_record;
    unsigned char *to = (unsigned char *)&slot;
    for (size_t i = 0; i < sizeof slot; i++)
        to[i] = from[i];
}

static bool text_ends_within(const wchar_t *text, size_t capacity)
{
    return wmemchr(text, 0, capacity) != NULL;
}

// A record that no parent filled (the host's bytes taken from the launcher
// and run), or one whose texts do not end where they must, names no run.
static bool slot_filled(void)
{
    return slot.version == CHILD_HOST_SLOT_VERSION && slot.parent_pid != 0 &&
           text_ends_within(slot.library_path, ARRAY_UNITS(slot.library_path)) &&
           text_ends_within(slot.launcher_path, ARRAY_UNITS(slot.launcher_path)) &&
           text_ends_within(slot.product, ARRAY_UNITS(slot.product)) && slot.folder_units > 0 &&
           slot.folder_units < wcslen(slot.library_path) && slot.library_path[slot.folder_units] == L'\\';
}

// The launcher's build-time values that the host's units read, from the
// record: the marker's tie is made over the product name, and the library
// search follows the options.
const wchar_t *build_product_name(void)
{
    return slot.product;
}

uint32_t build_options(void)
{
    return slot.options;
}

// The parent starts its child host while it still writes the payload: the
// host does all that needs no payload, then waits here for the go, or ends
// with its parent, without a word (nothing of the application ran, and no
// one is left to read one). The parent is opened by its id and proven by
// the creation time it recorded, so that a process that took the id of a
// parent that ended meanwhile is not waited for. The go is the parent's own
// event, inherited at the value that the record names; the host that the
// parent created itself holds it by construction.
static void wait_for_go(void)
{
    HANDLE go = (HANDLE)(uintptr_t)slot.go_event;
    HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, slot.parent_pid);
    FILETIME created, ended, kernel, user;
    bool same = parent != NULL && system_calls.GetProcessTimes(parent, &created, &ended, &kernel, &user) &&
                (((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime) == slot.parent_created;
    DWORD result = WAIT_FAILED;
    if (same) {
        // The go first: a parent that gave it and ended since (its job ends
        // this process too) is no reason to stop here.
        HANDLE objects[2] = {go, parent};
        result = system_calls.WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    }
    if (parent != NULL)
        system_calls.CloseHandle(parent);
    // Not handed on to the application's own processes.
    system_calls.CloseHandle(go);
    if (result != WAIT_OBJECT_0)
        exit((int)TERMINATED_CHILD_STATUS);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous_instance, PWSTR command_line_tail, int show_state)
{
    (void)instance;
    (void)previous_instance;
    (void)command_line_tail;
    (void)show_state;
    int argument_count = __argc;
    wchar_t **argument_vector = __wargv;
    // The record is read before any load, so that the library search is
    // set from the options it carries.
    read_slot();
    limit_library_search(slot_filled() && (slot.options & LAUNCHER_OPTION_STANDARD_DLL_SEARCH) != 0);
    if (!slot_filled())
        fail(FAILURE_HOST_NOT_FROM_PARENT);
    // The host lies directly in the run folder: its own folder, which the
    // role decision finds itself, and only for a creator not the parent.
    const wchar_t *own_folder = NULL;
    const host_parent parent = {slot.parent_pid, slot.parent_created, slot.launcher_path, own_folder};
    const host_role role = decide_host_role(&parent);
    if (role == HOST_ROLE_REFUSED)
        fail(FAILURE_HOST_NOT_FROM_PARENT);

    static wchar_t run_folder[PAYLOAD_FULL_PATH_MAX_UNITS];
    wmemcpy(run_folder, slot.library_path, slot.folder_units);
    run_folder[slot.folder_units] = 0;
    // Only the parent's own child waits: an instance that the application
    // started exists only after the go, and need not hold the go's handle.
    if (role == HOST_ROLE_CHILD && slot.go_event != 0)
        wait_for_go();
    // Nothing is loaded from a folder that its parent did not make and
    // protect: one planted, swapped or opened to others may hold anything.
    // Checked after the go, on the folder as the parent finished it (a
    // check during the walk would judge a folder still being written, and
    // one swapped later would go unseen); a parent that repairs a cached
    // folder ends this host before any go, so such a host says nothing.
    const bool proven = (slot.options & LAUNCHER_OPTION_CACHE) != 0
                            ? cached_folder_proven_for_host(run_folder)
                            : run_folder_of_parent_proven(run_folder, slot.parent_pid);
    if (!proven)
        fail_target_not_from_run(run_folder);
    return (int)run_application_library(run_folder, slot.library_path, argument_count, argument_vector);
}
