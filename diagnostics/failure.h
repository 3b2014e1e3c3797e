// The launcher's failure forms: every fatal condition ends the process through
// one of these, where it is met. None returns and none runs the clean-up.
#pragma once

#include <stdint.h>

// Status left by the abnormal end: the same status the system reports for a
// fail-fast, so it can never be mistaken for exit code 2 or an orderly exit.
#define ABNORMAL_END_STATUS 0xC0000409u

[[noreturn]] void fail(const char *message);
// The same on standard error, for refusals that guard the run's folder.
[[noreturn]] void fail_on_error_stream(const char *message);
[[noreturn]] void fail_with_os_error(const char *message, uint32_t code);
void print_os_error(const char *message, uint32_t code);
[[noreturn]] void fail_spec_expansion(const wchar_t *spec);
[[noreturn]] void fail_open_for_writing(const wchar_t *path);
[[noreturn]] void abnormal_end(void);
