// floor_decode.exe STREAM CONTENT_BYTES: the decoding floor. Reads the content
// stream into memory, then, timed, decodes CONTENT_BYTES from it the way the
// launcher's walk does (one context with default parameters, one input record
// over the whole stream, a 131,072-byte output buffer emptied before every
// call), throws the bytes away and releases the context.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <zstd.h>

#include "bench/win/floor_io.h"
#include "bench/win/stamps.h"

#define DECODE_BUFFER_BYTES 131072 // the launcher's output buffer

static const char program[] = "floor_decode";

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor_decode STREAM CONTENT_BYTES\n");
        return 2;
    }
    bench_stamps *stamps = open_bench_stamps();
    std::vector<unsigned char> stream = read_whole_file(program, argv[1]);
    uint64_t wanted = _wcstoui64(argv[2], NULL, 10);
    unsigned char *buffer = (unsigned char *)malloc(DECODE_BUFFER_BYTES);
    if (buffer == NULL)
        floor_fail(program, "no memory for the output buffer", 0);

    int64_t start = bench_now();
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (context == NULL)
        floor_fail(program, "no memory for the decoder", 0);
    ZSTD_inBuffer input = {stream.data(), stream.size(), 0};
    uint64_t decoded = 0;
    bool filled = false;
    while (decoded < wanted) {
        // As in the walk: a call that left room after the last input byte has
        // nothing more to give.
        if (input.pos >= input.size && !filled)
            floor_fail(program, "the stream ends before the content does", 0);
        ZSTD_outBuffer output = {buffer, DECODE_BUFFER_BYTES, 0};
        size_t result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result))
            floor_fail(program, ZSTD_getErrorName(result), 0);
        decoded += output.pos;
        filled = output.pos == DECODE_BUFFER_BYTES;
    }
    // Measured outside the span, with the window still held.
    int64_t measure_start = bench_now();
    size_t decoder_bytes = ZSTD_sizeof_DCtx(context);
    bench_memory memory = bench_memory_of(GetCurrentProcess());
    int64_t measure_end = bench_now();
    // The launcher releases its decoder before it goes on, and so does this.
    ZSTD_freeDCtx(context);
    int64_t end = bench_now();

    if (stamps != NULL) {
        stamps->floor_ticks[0] = (end - start) - (measure_end - measure_start);
        stamps->floor_bytes = decoded < wanted ? decoded : wanted;
        stamps->floor_decoder_bytes = decoder_bytes;
        stamps->floor_memory = memory;
    }
    free(buffer);
    return 0;
}
