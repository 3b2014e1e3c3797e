// The run token: 8 bytes from a xorshift32 generator seeded from the
// performance counter and the process id, written as unpadded base64url.
#include "paths/random_token.h"

#include <windows.h>

static const char token_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void random_token_from_seed(uint32_t seed, wchar_t *output)
{
    // A xorshift32 state of 0 would stay 0.
    uint32_t x = seed == 0 ? 1 : seed;
    unsigned char b[8];
    for (int i = 0; i < 8; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = (unsigned char)x;
    }
    const unsigned indexes[11] = {
        (unsigned)(b[0] >> 2),
        (unsigned)(((b[0] & 3) << 4) | (b[1] >> 4)),
        (unsigned)(((b[1] & 15) << 2) | (b[2] >> 6)),
        (unsigned)(b[2] & 63),
        (unsigned)(b[3] >> 2),
        (unsigned)(((b[3] & 3) << 4) | (b[4] >> 4)),
        (unsigned)(((b[4] & 15) << 2) | (b[5] >> 6)),
        (unsigned)(b[5] & 63),
        (unsigned)(b[6] >> 2),
        (unsigned)(((b[6] & 3) << 4) | (b[7] >> 4)),
        (unsigned)((b[7] & 15) << 2),
    };
    for (int i = 0; i < 11; i++)
        output[i] = (wchar_t)token_alphabet[indexes[i]];
    output[11] = 0;
}

void make_random_token(wchar_t *output)
{
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    QueryPerformanceCounter(&counter);
    // The counter's own address adds the stack layout to the seed.
    uint64_t v = (uint64_t)counter.QuadPart ^ (uint64_t)(uintptr_t)&counter;
    uint32_t seed = (uint32_t)v ^ (uint32_t)(v >> 32) ^ (uint32_t)GetCurrentProcessId();
    random_token_from_seed(seed, output);
}
