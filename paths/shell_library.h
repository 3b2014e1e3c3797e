// The shell library (shell32) on demand. Only the parent calls into it (the
// profile and application-data folders, the split of its command line), and
// a static import would make every instance, the child included, load it and
// the libraries it imports while the process starts.
#pragma once

// The address of the export `name` of the system's shell32.dll, which is
// loaded from the system directory on the first call and kept for the life of
// the process; null when the library or the export is not there.
void *shell_function(const char *name);
