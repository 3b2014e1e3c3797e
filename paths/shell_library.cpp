// shell32 loaded on first use, from the system directory only.
#include "paths/shell_library.h"

#include <windows.h>

// Main thread only: the console handler's thread never calls into shell32.
static HMODULE shell_library;

void *shell_function(const char *name)
{
    if (shell_library == NULL)
        shell_library = LoadLibraryExW(L"shell32.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shell_library == NULL)
        return NULL;
    return (void *)GetProcAddress(shell_library, name);
}
