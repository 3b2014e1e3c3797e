// plugin.dll: a plugin that an application loads by its full path from a
// folder of its own, as language runtimes load their extension modules; it
// imports helper2.dll (tests/apps/helper.cpp), which the payload carries at
// the top of the run folder, so the system looks for the import by its bare
// name with the flags the plugin was loaded with. Its export passes the
// helper's marker on, so that the loader of the plugin can ask whose copy
// came:
//   plugin_marker()   the imported helper2.dll's marker
#include <windows.h>

extern "C" __declspec(dllimport) const char *helper_marker(void);

extern "C" __declspec(dllexport) const char *plugin_marker(void)
{
    return helper_marker();
}
