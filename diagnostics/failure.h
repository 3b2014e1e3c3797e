// The launcher's failure forms: every fatal condition ends the process through
// one of these, where it is met, with the text, stream and status that
// failure_table gives it. None returns. The work that must precede the end
// (the parent's removal of its run folder) is not theirs: a higher layer
// hands it in as the failure clean-up. When standard error is no valid
// handle (a GUI start from Explorer), every form with a message of the table
// also shows its line in a message box, after the clean-up, before the end.
#pragma once

#include <stdint.h>

#include "diagnostics/failure_table.h"

// A failure of the fixed form: its text and a line end on its stream.
[[noreturn]] void fail(failure which);
// A failure of the OS-error form, with the code GetLastError gave right after
// the failing call.
[[noreturn]] void fail_with_os_error(failure which, uint32_t code);
// One line on standard error: message ([Error code] system text). This line
// and the quoted forms' reach the stream whole whatever the characters of
// the text from outside: a console is written UTF-16, anything else UTF-8.
void print_os_error(const char *message, uint32_t code);
[[noreturn]] void fail_spec_expansion(const wchar_t *spec);
[[noreturn]] void fail_open_for_writing(const wchar_t *path);
[[noreturn]] void fail_target_not_from_run(const wchar_t *target_directory);
[[noreturn]] void fail_target_exists(const wchar_t *directory);
// A failure of the quoted OS-error form: its text with `quoted` in place of
// its "%ls", then the system's words for `code`.
[[noreturn]] void fail_quoting_os_error(failure which, const wchar_t *quoted, uint32_t code);
[[noreturn]] void fail_target_unprotected(const wchar_t *directory);
[[noreturn]] void abnormal_end(void);

// Work that every form above does after its message and before the process
// ends, on whichever thread the failure is met: the parent installs the
// removal of its run folder once it has made the folder. It runs once; a
// failure met during it (or on another thread while it runs) ends the
// process without it. NULL uninstalls it.
typedef void (*failure_cleanup)(void);
void set_failure_cleanup(failure_cleanup cleanup);
