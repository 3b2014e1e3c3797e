/* DLLs for the pack-time check tests, one source with a variant per DLL:
   FIXTURE_DEP      PcDep.DLL, which others import by that mixed-case name
   FIXTURE_APP      an application library that imports it (run_code is code)
   FIXTURE_DATA     an application library whose run_code is a variable
   FIXTURE_FORWARD  run_code forwarded to PcDep.DLL (the forward is in forward.def) */
#include <wchar.h>

#if defined(FIXTURE_DEP)
__declspec(dllexport) int dep_value(void) { return 7; }
#elif defined(FIXTURE_APP)
__declspec(dllimport) int dep_value(void);
__declspec(dllexport) int run_code(int count, wchar_t **arguments, const wchar_t *library_path)
{
    (void)arguments;
    (void)library_path;
    return count + dep_value();
}
#elif defined(FIXTURE_DATA)
__declspec(dllexport) int run_code[4] = {1, 2, 3, 4};
#elif defined(FIXTURE_FORWARD)
int fixture_forward_unused(void) { return 0; }
#endif
