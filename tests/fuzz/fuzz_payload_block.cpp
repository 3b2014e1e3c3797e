// Fuzz target over arbitrary payload blocks: the fuzz input is the block
// itself, in an allocation of exactly its size, so that a read past its end
// is an address-sanitizer report. Both roles' payload steps read it, the
// parent's walk writing through the in-memory sink, and must end as the
// reference reading says; where the content stream decides, in the decode
// error at an entry that needs content.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "walk_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char *block = (unsigned char *)malloc(size);
    if (size != 0)
        memcpy(block, data, size);

    walk_case walk = {};
    walk.block = block;
    walk.block_size = size;
    walk.target_directory = HARNESS_TEMP_FOLDER L"\\onefile_4312_051209_paPEmIhNHSk";
    for (int role = 0; role < 2; role++) {
        walk.child_role = role == 1;
        model_walk model = model_payload_walk(block, size, walk.target_directory, walk.child_role);
        walk_observation seen;
        run_walk(walk, seen);
        check_walk(walk, model, seen);
    }
    free(block);
    return 0;
}
