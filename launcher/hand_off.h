// Loading the application library in the child and calling its run_code.
#pragma once

#include <stdint.h>

typedef int32_t (*run_code_function)(int32_t count, wchar_t **arguments, const wchar_t *library_path);

// Adds target_directory to the library search, loads the library at
// application_library_path and returns what its run_code returns; a library
// that does not load or exports no run_code ends the process.
int32_t run_application_library(const wchar_t *target_directory, const wchar_t *application_library_path,
                                int32_t argument_count, wchar_t **argument_vector);
