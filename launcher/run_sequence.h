// The run sequence: the one place that decides the role and calls every
// stage of the run in order. Called by the entry point (entry.cpp).
#pragma once

#include <stdint.h>

// Runs the instance's role to its end; the result is the process exit code.
uint32_t run_sequence(void);
