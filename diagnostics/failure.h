// The launcher's failure forms: every fatal condition ends the process through
// one of these, where it is met, with the text, stream and status that
// failure_table gives it. None returns and none runs the clean-up.
#pragma once

#include <stdint.h>

#include "diagnostics/failure_table.h"

// A failure of the fixed form: its text and a line end on its stream.
[[noreturn]] void fail(failure which);
// A failure of the OS-error form, with the code GetLastError gave right after
// the failing call.
[[noreturn]] void fail_with_os_error(failure which, uint32_t code);
// One line on standard error: message ([Error code] system text).
void print_os_error(const char *message, uint32_t code);
[[noreturn]] void fail_spec_expansion(const wchar_t *spec);
[[noreturn]] void fail_open_for_writing(const wchar_t *path);
[[noreturn]] void abnormal_end(void);
