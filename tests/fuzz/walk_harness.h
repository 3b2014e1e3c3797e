// Runs the launcher's payload steps over one block, with the launcher's own
// reader, walk and decoder, writing through the in-memory sink: in the
// parent role the walk into a target directory that the run sequence has
// just made, in the child role the run sequence's look at the first entry.
// Holds the result against the reference reading. Shared by the fuzz targets
// and their replay driver; a broken expectation prints the case and aborts,
// which the fuzzer reports as a crash with the input saved.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "memory_sink.h"
#include "payload_model.h"

// The parent folder of every target directory the harness uses; it exists in
// the in-memory file system from the start, as does C:.
#define HARNESS_TEMP_FOLDER L"C:\\Temp"

struct walk_case {
    const unsigned char *block; // an allocation of exactly block_size bytes
    uint64_t block_size;
    bool child_role;
    std::wstring target_directory; // HARNESS_TEMP_FOLDER, backslash, one name
    sim_faults faults;
    bool refuse_decoder_context; // ZSTD_createDCtx yields no context
    bool threaded;               // the walk decodes on a thread of its own
};

struct walk_observation {
    sim_stop stop;
    bool returned_exit_code;
    int32_t exit_code;
    int32_t hand_over_code; // what the stand-in application library returned
    uint32_t hand_overs;
    std::wstring hand_over_path; // the child's application_library_path
    sim_counters counters;
    uint32_t decode_calls;
    const char *decoder_misuse; // an input or output record other than the contract's
};

void run_walk(const walk_case &walk, walk_observation &seen);

// Holds for every block: the walk ends the way the reference reading says it
// must, or, where the content stream decides (decoding), in one of the forms
// that the stream allows: at an entry that needs content, or after the last
// entry, where the stream must end with its frame. Aborts otherwise.
void check_walk(const walk_case &walk, const model_walk &model, const walk_observation &seen);

// For a content stream whose decoded bytes are known: the first `available`
// bytes of `decoded` are all the stream yields, and `ends_clean` tells
// whether its last frame ends where the stream does. Predicts the end
// exactly, with every file's size and content, the partly written one
// included.
void check_walk_exact(const walk_case &walk, const model_walk &model, const walk_observation &seen,
                      const std::vector<unsigned char> &decoded, uint64_t available, bool ends_clean);

// Prints the case and the observation and aborts.
[[noreturn]] void walk_mismatch(const walk_case &walk, const model_walk &model, const walk_observation &seen,
                                const char *what);
