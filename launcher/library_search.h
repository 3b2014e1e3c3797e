// The library search order of the launcher's own process from its start:
// the first calls of both roles, before anything can load a library.
#pragma once

// From here on a library loaded by bare name comes from the system folder
// only, never from the process image's folder or the current one. The child
// host widens the search for the application's own loads (hand_off.h). With
// keep_standard_order (the host of an application packed for the standard
// order, LAUNCHER_OPTION_STANDARD_DLL_SEARCH) the process only loses the
// current folder: the narrowing could never be undone.
void limit_library_search(bool keep_standard_order);
