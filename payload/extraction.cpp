// The payload walk: every entry's full path inside the target directory, its
// directories and its content, decoded from the one content stream with zstd's
// streaming decoder and written in pieces. The child stops at the first entry
// and hands over to the application library.
#include "payload/extraction.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <zstd.h>

#include "diagnostics/failure.h"
#include "launcher/hand_off.h"
#include "launcher/run_sequence.h"
#include "paths/text.h"
#include "payload/directories.h"
#include "payload/payload_format.h"

wchar_t entry_path[ENTRY_PATH_UNITS];

static struct {
    ZSTD_inBuffer input;
    unsigned char *output_buffer;
    size_t produced;
    size_t consumed;
    bool buffer_filled;
    ZSTD_DCtx *context;
} decoder;

static unsigned char write_buffer[WRITE_PIECE_BYTES];

static void fill_write_buffer(size_t count)
{
    size_t filled = 0;
    while (count != 0) {
        if (decoder.consumed < decoder.produced) {
            size_t available = decoder.produced - decoder.consumed;
            size_t take = count < available ? count : available;
            memcpy(write_buffer + filled, decoder.output_buffer + decoder.consumed, take);
            decoder.consumed += take;
            filled += take;
            count -= take;
            continue;
        }
        // A call that filled the whole buffer may have more to give even after
        // the last compressed byte; one that left room has nothing left over.
        if (decoder.input.pos >= decoder.input.size && !decoder.buffer_filled)
            fail("Error, couldn't decode attached data.");
        ZSTD_outBuffer output = {decoder.output_buffer, DECODE_BUFFER_BYTES, 0};
        size_t result = ZSTD_decompressStream(decoder.context, &output, &decoder.input);
        if (ZSTD_isError(result))
            fail("Error, couldn't decode attached data.");
        decoder.produced = output.pos;
        decoder.consumed = 0;
        decoder.buffer_filled = output.pos == DECODE_BUFFER_BYTES;
    }
}

static void form_entry_path(const payload_entry *entry)
{
    entry_path[0] = 0;
    append_wide(entry_path, target_directory, ARRAY_UNITS(entry_path));
    append_wide(entry_path, L"\\", ARRAY_UNITS(entry_path));
    size_t length = wcslen(entry_path);
    if (length + entry->name_units + 1 > ARRAY_UNITS(entry_path))
        payload_header_error();
    for (uint32_t k = 0; k < entry->name_units; k++)
        entry_path[length + k] = (wchar_t)(entry->name[2 * k] | (entry->name[2 * k + 1] << 8));
    entry_path[length + entry->name_units] = 0;
}

static void write_entry(const payload_entry *entry)
{
    HANDLE file = CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        fail_open_for_writing(entry_path);
    for (uint64_t remaining = entry->size; remaining != 0;) {
        DWORD piece = remaining < WRITE_PIECE_BYTES ? (DWORD)remaining : WRITE_PIECE_BYTES;
        fill_write_buffer(piece);
        // A write that reports success but stores less would leave a short
        // file behind: the rest is written again, and no progress is a failure.
        for (DWORD done = 0; done < piece;) {
            DWORD written = 0;
            if (!WriteFile(file, write_buffer + done, piece - done, &written, NULL))
                fail_with_os_error("Error, couldn't unpack file to target path.", GetLastError());
            if (written == 0)
                fail_with_os_error("Error, couldn't unpack file to target path.", ERROR_WRITE_FAULT);
            done += written;
        }
        remaining -= piece;
    }
    CloseHandle(file);
}

bool extract_payload(bool child_role, int32_t *exit_code)
{
    open_payload();
    bool empty_index = payload_index.index_end == payload_index.index_cursor;
    // In the parent the clean-up is enabled only once the target directory is
    // its own (below), so that a directory it refuses is never removed.
    if (child_role || empty_index)
        cleanup_enabled = 1;

    decoder.output_buffer = (unsigned char *)malloc(DECODE_BUFFER_BYTES);
    if (decoder.output_buffer == NULL)
        fail("Error, couldn't allocate memory.");
    decoder.context = ZSTD_createDCtx();
    if (decoder.context == NULL)
        fail("Error, couldn't allocate memory.");
    decoder.input.src = payload_index.stream_start;
    decoder.input.size = (size_t)payload_index.stream_length;
    decoder.input.pos = 0;
    decoder.produced = 0;
    decoder.consumed = 0;
    decoder.buffer_filled = false;

    if (!empty_index) {
        for (;;) {
            // An interrupted run writes nothing more: the handler is removing
            // the folder, and the system ends the process after it.
            if (!child_role && run_interrupted)
                return false;
            payload_entry entry;
            read_payload_entry(&entry);
            form_entry_path(&entry);
            if (application_library_path[0] == 0) {
                append_wide(application_library_path, entry_path, ARRAY_UNITS(application_library_path));
                if (child_role) {
                    *exit_code = run_application_library();
                    return true;
                }
            }
            if (entry.has_second_string)
                payload_header_error();
            if (!cleanup_enabled) {
                // The parent accepts only a target directory that it has just
                // made itself: one that exists already may hold files planted
                // by someone else, for the child to load.
                if (!create_fresh_directory(target_directory))
                    fail_on_error_stream("Error, target directory already exists.");
                cleanup_enabled = 1;
            }
            create_parent_directories(entry_path);
            write_entry(&entry);
            if (entry.flags & PAYLOAD_FLAG_LAST_ENTRY)
                break;
        }
    }

    if (!payload_index_at_end())
        payload_header_error();
    ZSTD_freeDCtx(decoder.context);
    free(decoder.output_buffer);
    decoder.context = NULL;
    decoder.output_buffer = NULL;
    return false;
}
