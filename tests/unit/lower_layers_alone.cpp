// A program made of the lower layers alone (build-time values, diagnostics,
// platform, paths, payload) and no file of launcher/: the build links it to
// show that those layers neither include the lifecycle's headers nor use its
// symbols. It walks the block its descriptor names into the folder named on
// its command line, which is all a program needs of the lower layers to
// unpack a payload.
#include <windows.h>

#include "build_config/build_config.h"
#include "paths/path_spec.h"
#include "paths/text.h"
#include "payload/directories.h"
#include "payload/extraction.h"
#include "payload/file_sink.h"
#include "payload/format.h"
#include "payload/payload_format.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2)
        return 1;
    uint32_t error = 0;
    HANDLE hold = INVALID_HANDLE_VALUE;
    if (create_fresh_directory(argv[1], NULL, &hold, &error) != FRESH_DIRECTORY_MADE)
        return 2;
    payload_index index;
    open_payload(payload_block(), payload_block_size(), &index);
    long stop = 0;
    extract_payload(&index, argv[1], &file_sink, &stop);
    CloseHandle(hold);
    return 0;
}
