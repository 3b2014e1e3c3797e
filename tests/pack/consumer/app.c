/* The consumer's application library: calls its helper DLL, reads a file of
   its data folder, and says what it found. */
#include <stdio.h>
#include <wchar.h>

__declspec(dllimport) int helper_value(void);

__declspec(dllexport) int run_code(int count, wchar_t **arguments, const wchar_t *library_path)
{
    (void)count;
    (void)arguments;
    wchar_t path[1024];
    const wchar_t *slash = wcsrchr(library_path, L'\\');
    int folder = slash ? (int)(slash - library_path) : 0;
    swprintf(path, 1024, L"%.*ls\\data\\sub\\deep.txt", folder, library_path);
    char text[64] = "";
    FILE *file = _wfopen(path, L"rb");
    if (file) {
        text[fread(text, 1, sizeof text - 1, file)] = 0;
        fclose(file);
    }
    printf("helper=%d deep=%s\n", helper_value(), text);
    return file ? 0 : 1;
}
