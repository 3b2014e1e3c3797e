// Loading the application library in the child and calling its run_code.
#pragma once

#include <stdint.h>

#define APPLICATION_LIBRARY_PATH_UNITS 4096

extern wchar_t application_library_path[APPLICATION_LIBRARY_PATH_UNITS];

typedef int32_t (*run_code_function)(int32_t count, wchar_t **arguments, const wchar_t *library_path);

int32_t run_application_library(void);
