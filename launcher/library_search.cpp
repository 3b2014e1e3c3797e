// The start-up's library search order (library_search.h), in a unit of its
// own so that a test program can make the same calls without the run.
#include "launcher/library_search.h"

#include <windows.h>

#include "build_config/build_config.h"
#include "payload/descriptor.h"

// Whether this process may become the child of an application packed for
// the system's standard search order (launcher_option): its parent's
// variable is set. Only the child hands over, but the role is decided
// later, and the narrowing below can never be undone.
static bool may_hand_over_in_standard_order(void)
{
    return (build_options() & LAUNCHER_OPTION_STANDARD_DLL_SEARCH) != 0 &&
           GetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", NULL, 0) > 0;
}

void limit_library_search(void)
{
    // Takes the current directory out of the library search order.
    SetDllDirectoryW(L"");
    // The launcher's own loads name the system folder themselves
    // (shell_library.cpp), so a child that keeps the standard order for
    // the application loads nothing of its own through it.
    if (may_hand_over_in_standard_order())
        return;
    // Whatever the system libraries load on their own later (shell32 for
    // the profile folder, say) comes from the system folder only, not from
    // the launcher's folder, where anyone may put a DLL for an elevated
    // launcher to load. The child widens this for the application's loads.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
