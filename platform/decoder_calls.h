// The zstd decoder's three calls of the payload walk, through a table for the
// same reason as the system calls: the benchmark times the decoding, and the
// host fuzzer checks every call's records and refuses a context. Plain C++
// over zstd.h, so that the walk builds on the host as well.
#pragma once

#include <zstd.h>

struct decoder_call_table {
    decltype(&::ZSTD_createDCtx) ZSTD_createDCtx;
    decltype(&::ZSTD_decompressStream) ZSTD_decompressStream;
    decltype(&::ZSTD_freeDCtx) ZSTD_freeDCtx;
};

// What the walk calls; replaced under the same rule as system_calls.
extern decoder_call_table decoder_calls;
extern const decoder_call_table decoder_call_defaults;
