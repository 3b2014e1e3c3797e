// The run sequence and the state it shares with the other stages. Entry point
// in entry.cpp; everything else of the lifecycle is in this folder.
#pragma once

#include <stdint.h>

#define TARGET_DIRECTORY_UNITS 4096

extern wchar_t target_directory[TARGET_DIRECTORY_UNITS];
extern volatile unsigned char cleanup_enabled;
// Set by the console handler before its clean-up: the main thread then
// writes no further entry and starts no child into a folder being removed.
extern volatile long run_interrupted;

// The C runtime's argument count and vector as they were at entry.
extern int run_argument_count;
extern wchar_t **run_argument_vector;

bool detect_child_role(void);
uint32_t run_sequence(void);
