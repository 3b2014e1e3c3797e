/* The consumer's application library: prints its greeting's path. */
#include <stdio.h>
#include <wchar.h>

__declspec(dllexport) int run_code(int count, wchar_t **arguments, const wchar_t *library_path)
{
    (void)arguments;
    printf("consumer: %d arguments, library %ls\n", count, library_path);
    return 0;
}
