// The library search order of the launcher's own process from its start:
// the first calls of both roles, before anything can load a library.
#pragma once

// From here on a library loaded by bare name comes from the system folder
// only, never from the launcher's folder or the current one. The child
// widens the search for the application's own loads (hand_off.h). A would-be
// child of an application packed for the standard order
// (LAUNCHER_OPTION_STANDARD_DLL_SEARCH) only loses the current folder.
void limit_library_search(void);
