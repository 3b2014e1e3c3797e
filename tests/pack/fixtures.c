/* Fixture libraries and programs for the packer's tests, built with MinGW:
   the good application library (FIXTURE_RUN_CODE), one without run_code, a
   32-bit one, a program that exports run_code but is no DLL, and programs
   (FIXTURE_PROGRAM alone) of either subsystem, bitness and manifest. */
#include <wchar.h>

#ifdef FIXTURE_RUN_CODE
__declspec(dllexport) int run_code(int count, wchar_t **arguments, const wchar_t *library_path)
{
    (void)arguments;
    (void)library_path;
    return count;
}
#else
__declspec(dllexport) int not_run_code(void) { return 1; }
#endif

#ifdef FIXTURE_PROGRAM
int main(void) { return 0; }
#endif
