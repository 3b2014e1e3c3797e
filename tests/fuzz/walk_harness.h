// Runs the launcher's payload walk (extract_payload with its reader, its
// directory creation and its decoder) over one block on the stand-in platform,
// and holds the result against the reference reading. Shared by the fuzz
// targets and their replay driver; a broken expectation prints the case and
// aborts, which the fuzzer reports as a crash with the input saved.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "payload_model.h"
#include "shim/platform_sim.h"

#define HEADER_ERROR_TEXT "Error, couldn't find attached data header."
#define DECODE_ERROR_TEXT "Error, couldn't decode attached data."
#define MEMORY_ERROR_TEXT "Error, couldn't allocate memory."
#define UNPACK_ERROR_TEXT "Error, couldn't unpack file to target path."
#define TARGET_EXISTS_TEXT "Error, target directory already exists."

// The parent folder of every target directory the harness uses; it exists in
// the stand-in file system from the start, as do the profile folder and C:.
#define HARNESS_TEMP_FOLDER L"C:\\Temp"
#define HARNESS_HOME_FOLDER L"C:\\Users\\fuzz"

struct walk_case {
    const unsigned char *block; // an allocation of exactly block_size bytes
    uint64_t block_size;
    bool child_role;
    std::wstring target_directory; // HARNESS_TEMP_FOLDER, backslash, one name
    bool target_exists;
    sim_faults faults;
    bool refuse_decoder_context; // ZSTD_createDCtx yields no context
};

struct walk_observation {
    sim_stop stop;
    bool returned_exit_code;
    int32_t exit_code;
    int32_t hand_over_code; // what the stand-in application library returned
    uint32_t hand_overs;
    std::wstring hand_over_path;
    std::wstring first_entry_path; // application_library_path afterwards
    unsigned char cleanup_enabled;
    sim_counters counters;
    uint32_t decode_calls;
    const char *decoder_misuse; // an input or output record other than the contract's
};

void run_walk(const walk_case &walk, walk_observation &seen);

// Holds for every block: the walk ends the way the reference reading says it
// must, or, where the content stream decides (decoding), in one of the forms
// that the stream allows, at an entry that needs content. Aborts otherwise.
void check_walk(const walk_case &walk, const model_walk &model, const walk_observation &seen);

// For a content stream whose decoded bytes are known: the first `available`
// bytes of `decoded` are all the stream yields. Predicts the end exactly,
// with every file's size and content, the partly written one included.
void check_walk_exact(const walk_case &walk, const model_walk &model, const walk_observation &seen,
                      const std::vector<unsigned char> &decoded, uint64_t available);

// Prints the case and the observation and aborts.
[[noreturn]] void walk_mismatch(const walk_case &walk, const model_walk &model, const walk_observation &seen,
                                const char *what);
