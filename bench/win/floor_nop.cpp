// floor_nop.exe: the start floor, a program built like the launcher (GUI
// subsystem, wide entry point, the same C runtime) that returns at once. With
// the single argument --memory it instead records its own memory, the
// figure of a process that holds nothing.
#include <string.h>
#include <windows.h>

#include "bench/win/stamps.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous_instance, PWSTR command_line_tail, int show_state)
{
    (void)instance;
    (void)previous_instance;
    (void)show_state;
    if (command_line_tail[0] == 0)
        return 0;
    if (wcscmp(command_line_tail, L"--memory") != 0)
        return 2;
    bench_stamps *stamps = open_bench_stamps();
    if (stamps == NULL)
        return 3;
    stamps->floor_memory = bench_memory_of(GetCurrentProcess());
    return 0;
}
