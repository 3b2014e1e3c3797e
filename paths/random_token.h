// The 11-character run token that keeps target directory names apart.
// Used by the path-spec expansion.
#pragma once

#include <stdint.h>

#define RANDOM_TOKEN_UNITS 12 // 11 characters and the terminator

void make_random_token(wchar_t *output);
// The token that make_random_token writes for a given generator seed.
void random_token_from_seed(uint32_t seed, wchar_t *output);
