// The start-up's library search order (library_search.h), in a unit of its
// own so that a test program can make the same calls without the run.
#include "launcher/library_search.h"

#include <windows.h>

void limit_library_search(bool keep_standard_order)
{
    // Takes the current directory out of the library search order.
    SetDllDirectoryW(L"");
    // The host's own loads name the system folder themselves, so a host
    // that keeps the standard order for the application loads nothing of
    // its own through it.
    if (keep_standard_order)
        return;
    // Whatever the system libraries load on their own later (shell32 for
    // the profile folder, say) comes from the system folder only, not from
    // the launcher's folder, where anyone may put a DLL for an elevated
    // launcher to load. The child widens this for the application's loads.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
