// Environment access kept in step between the process environment block and
// every C runtime loaded into the process. Used by the run sequence and the
// path-spec expansion.
#pragma once

// A fresh copy of the value (release with free), or null when the variable is
// absent, empty or too long.
wchar_t *get_environment(const char *name);
void set_environment(const char *name, const wchar_t *value);
// An empty value removes the variable from each runtime's copy.
void sync_runtime_environment(const char *name, const wchar_t *value);
