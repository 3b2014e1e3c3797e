// The decoder's table, constant data like the system calls' table.
#include "platform/decoder_calls.h"

#define DECODER_CALLS {::ZSTD_createDCtx, ::ZSTD_decompressStream, ::ZSTD_freeDCtx}

decoder_call_table decoder_calls = DECODER_CALLS;
const decoder_call_table decoder_call_defaults = DECODER_CALLS;
