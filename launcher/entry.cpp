// The executable's entry point: the C runtime's start-up calls it and passes
// its result to exit, all 32 bits of it.
#include <windows.h>

#include "launcher/run_sequence.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous_instance, PWSTR command_line_tail, int show_state)
{
    (void)instance;
    (void)previous_instance;
    (void)command_line_tail;
    (void)show_state;
    return (int)run_sequence();
}
