// The launcher's payload steps on the in-memory sink, and the checks against
// the reference reading. The walk's decoder calls go through the launcher's
// decoder table, which the harness points at a check of every call's records
// and, for a case that asks for it, at a refusal of the context.
#include "walk_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <zstd.h>

#include <map>

#include "payload/extraction.h"
#include "payload/payload_format.h"
#include "platform/decoder_calls.h"

// The walk's fixed sizes, stated here again rather than taken from the
// launcher's headers, so that a wrong value there cannot go unnoticed.
#define EXPECTED_PIECE 32768u          // bytes per write at most
#define EXPECTED_DECODE_BUFFER 131072u // bytes of the decoder's output buffer
#define EXPECTED_PATH_UNITS 4096u      // an entry's full path with its NUL
#define EXPECTED_NAME_TOO_LONG 206u    // ERROR_FILENAME_EXCED_RANGE, for a full path that does not fit

static const walk_case *current;
static walk_observation *observing;
static uint32_t run_number;
static payload_index opened_index;
// Filled during the run, where the harness allocates nothing (everything
// allocated then counts as the launcher's and is released afterwards).
static wchar_t hand_over_path[EXPECTED_PATH_UNITS];

static size_t checked_decompress(ZSTD_DCtx *context, ZSTD_outBuffer *output, ZSTD_inBuffer *input)
{
    observing->decode_calls++;
    // One input record over exactly the content stream; the output record
    // a whole output buffer, empty.
    if (input->src != opened_index.stream_start || input->size != opened_index.stream_length || input->pos > input->size)
        observing->decoder_misuse = "the input record is not the content stream";
    if (output->size != EXPECTED_DECODE_BUFFER || output->pos != 0)
        observing->decoder_misuse = "the output record is not a whole, empty 131072-byte buffer";
    return decoder_call_defaults.ZSTD_decompressStream(context, output, input);
}

static ZSTD_DCtx *refusable_create(void)
{
    return current->refuse_decoder_context ? NULL : decoder_call_defaults.ZSTD_createDCtx();
}

// ---- Running the steps ------------------------------------------------------

// The run sequence's child: the first entry's path, and the hand-over, which
// the stand-in application library answers with the run's code.
static void child_steps(void)
{
    if (payload_index_at_end(&opened_index))
        payload_header_error();
    payload_entry first;
    read_payload_entry(&opened_index, &first);
    form_entry_path(current->target_directory.c_str(), &first, hand_over_path, EXPECTED_PATH_UNITS);
    observing->hand_overs++;
    observing->returned_exit_code = true;
    observing->exit_code = observing->hand_over_code;
}

static void steps_body(void *)
{
    open_payload(current->block, current->block_size, &opened_index);
    if (current->child_role) {
        child_steps();
        return;
    }
    // The run sequence refuses an index without entries, then makes the
    // target directory fresh and arms the clean-up; nothing stops the walk
    // here.
    if (payload_index_at_end(&opened_index))
        payload_header_error();
    sim_add_directory(current->target_directory.c_str());
    long stop = 0;
    extract_payload(&opened_index, current->target_directory.c_str(), &memory_sink, &stop,
                    current->threaded ? &sim_threads : NULL);
}

void run_walk(const walk_case &walk, walk_observation &seen)
{
    if (walk.target_directory.size() >= EXPECTED_PATH_UNITS)
        abort(); // the run sequence never makes one that long
    current = &walk;
    observing = &seen;
    seen.returned_exit_code = false;
    seen.exit_code = 0;
    seen.hand_over_code = (int32_t)(0x40000000u | (++run_number & 0xffffu));
    seen.hand_overs = 0;
    hand_over_path[0] = 0;
    seen.decode_calls = 0;
    seen.decoder_misuse = NULL;

    decoder_calls.ZSTD_decompressStream = checked_decompress;
    decoder_calls.ZSTD_createDCtx = refusable_create;
    sim_fs_reset(&walk.faults);
    sim_add_directory(L"C:");
    sim_add_directory(HARNESS_TEMP_FOLDER);

    sim_run(steps_body, NULL);
    decoder_calls = decoder_call_defaults;

    seen.stop = sim_last_stop;
    seen.hand_over_path = hand_over_path;
    seen.counters = sim_count;
}

// ---- Reporting ------------------------------------------------------------------

static std::string shown(const std::wstring &text)
{
    std::string out;
    for (wchar_t unit : text) {
        if (unit >= 0x20 && unit < 0x7f) {
            out += (char)unit;
        } else {
            char escape[16];
            snprintf(escape, sizeof escape, "\\u%04x", (unsigned)unit);
            out += escape;
        }
    }
    if (out.size() > 300)
        out = out.substr(0, 300) + "...(" + std::to_string(text.size()) + " units)";
    return out;
}

void walk_mismatch(const walk_case &walk, const model_walk &model, const walk_observation &seen, const char *what)
{
    fprintf(stderr, "\n*** payload walk: %s\n", what);
    fprintf(stderr, "case: block of %llu bytes, %s role, target directory of %zu units\n",
            (unsigned long long)walk.block_size, walk.child_role ? "child" : "parent", walk.target_directory.size());
    fprintf(stderr, "      faults: refuse open %u, fail write %u, empty write %u, partial writes %u, no context %d\n",
            walk.faults.refuse_open, walk.faults.fail_write, walk.faults.empty_write, walk.faults.partial_writes,
            walk.refuse_decoder_context);
    fprintf(stderr, "      decoded %s\n", walk.threaded ? "on a thread of its own" : "on the walk's own thread");
    fprintf(stderr, "reference: header %s, stream at %llu length %llu, %zu entries, then %s\n",
            model.header_accepted ? "accepted" : "refused", (unsigned long long)model.stream_offset,
            (unsigned long long)model.stream_length, model.entries.size(), model_end_name(model.end));
    for (size_t i = 0; i < model.entries.size() && i < 8; i++)
        fprintf(stderr, "  entry %zu: flags %u size %llu path %s\n", i, model.entries[i].flags,
                (unsigned long long)model.entries[i].size, shown(model.entries[i].path).c_str());
    fprintf(stderr, "observed: %s '%s' code %u text '%s'\n", sim_end_name(seen.stop.end),
            seen.stop.which < FAILURE_KINDS ? failure_table[seen.stop.which].text : "", seen.stop.code,
            shown(seen.stop.text).c_str());
    fprintf(stderr, "  exit code returned %d (%d), hand-overs %u, decode calls %u\n", seen.returned_exit_code,
            seen.exit_code, seen.hand_overs, seen.decode_calls);
    fprintf(stderr, "  opens %u, writes %u, directories made %u, files created %u, still open %u\n",
            seen.counters.open_calls, seen.counters.write_calls, seen.counters.directories_made,
            seen.counters.files_created, seen.counters.files_open);
    abort();
}

// ---- Checks ---------------------------------------------------------------------

static bool stopped_with(const walk_observation &seen, sim_end end, failure which = FAILURE_KINDS)
{
    return seen.stop.end == end && (which == FAILURE_KINDS || seen.stop.which == which);
}

// The key under which the stand-in file system (and Windows) knows a path.
static std::wstring folded(const std::wstring &path)
{
    std::wstring out = path;
    for (wchar_t &unit : out)
        if (unit >= L'A' && unit <= L'Z')
            unit += L'a' - L'A';
    return out;
}

static void check_child(const walk_case &walk, const model_walk &model, const walk_observation &seen)
{
    // The child creates, opens and decodes nothing, and makes no decoder.
    if (seen.counters.open_calls != 0 || seen.counters.directories_made != 0 || seen.decode_calls != 0)
        walk_mismatch(walk, model, seen, "the child role touched files or the decoder");
    switch (model.end) {
    case MODEL_HANDS_OVER:
        if (!stopped_with(seen, SIM_END_RETURNED) || !seen.returned_exit_code ||
            seen.exit_code != seen.hand_over_code || seen.hand_overs != 1 ||
            seen.hand_over_path != model.entries[0].path)
            walk_mismatch(walk, model, seen, "the child did not hand the first entry over");
        return;
    case MODEL_HEADER_ERROR:
        if (!stopped_with(seen, SIM_END_FAIL, FAILURE_PAYLOAD_HEADER) || seen.hand_overs != 0)
            walk_mismatch(walk, model, seen, "the child did not stop with the header error");
        return;
    case MODEL_ABNORMAL_END:
        if (!stopped_with(seen, SIM_END_ABNORMAL) || seen.hand_overs != 0)
            walk_mismatch(walk, model, seen, "the child did not end abnormally");
        return;
    case MODEL_PATH_TOO_LONG:
        if (!stopped_with(seen, SIM_END_FAIL_QUOTED_OS_ERROR, FAILURE_PATH_TOO_LONG) || seen.hand_overs != 0 ||
            seen.stop.code != EXPECTED_NAME_TOO_LONG || model.too_long_path != seen.stop.text)
            walk_mismatch(walk, model, seen, "the child did not stop with the whole path that is too long");
        return;
    case MODEL_RETURNS:
        break;
    }
    walk_mismatch(walk, model, seen, "impossible reference end for the child");
}

// Sizes of the files that the first `complete` entries wrote in full, the
// last writer of a path winning; when the next entry was cut short after it
// opened its file, that path is its own and not checked here.
static void check_complete_files(const walk_case &walk, const model_walk &model, const walk_observation &seen,
                                 size_t complete, bool cut_short_follows = false)
{
    std::map<std::wstring, uint64_t> sizes;
    for (size_t i = 0; i < complete; i++)
        sizes[folded(model.entries[i].path)] = model.entries[i].size;
    for (size_t i = 0; i < complete; i++) {
        if (cut_short_follows && folded(model.entries[i].path) == folded(model.entries[complete].path))
            continue;
        sim_file_state file = sim_lookup(model.entries[i].path.c_str());
        if (file.kind != SIM_FILE || file.size != sizes[folded(model.entries[i].path)])
            walk_mismatch(walk, model, seen, "a completed entry's file has the wrong size");
        if (file.largest_request > EXPECTED_PIECE)
            walk_mismatch(walk, model, seen, "a write of more than 32768 bytes");
    }
}

void check_walk(const walk_case &walk, const model_walk &model, const walk_observation &seen)
{
    if (seen.counters.violation != NULL)
        walk_mismatch(walk, model, seen, seen.counters.violation);
    if (seen.decoder_misuse != NULL)
        walk_mismatch(walk, model, seen, seen.decoder_misuse);
    if (seen.counters.table_full)
        return; // the stand-in ran out of room: nothing to hold the walk to

    if (!model.header_accepted) {
        if (!stopped_with(seen, SIM_END_FAIL, FAILURE_PAYLOAD_HEADER) || seen.counters.open_calls != 0 ||
            seen.counters.directories_made != 0)
            walk_mismatch(walk, model, seen, "a refused header did not end in the header error at once");
        return;
    }
    if (walk.child_role) {
        check_child(walk, model, seen);
        return;
    }
    // The parent's walk makes its decoder before it reads an entry, but only
    // after the run sequence has refused an index without entries.
    if (walk.refuse_decoder_context && !model.index_empty) {
        if (!stopped_with(seen, SIM_END_FAIL, FAILURE_MEMORY) || seen.counters.open_calls != 0)
            walk_mismatch(walk, model, seen, "a missing decoder context was not the memory error");
        return;
    }

    if (seen.hand_overs != 0 || seen.returned_exit_code)
        walk_mismatch(walk, model, seen, "the parent role handed over");
    size_t opened = seen.counters.open_calls;
    size_t listed = model.entries.size();
    if (opened > listed)
        walk_mismatch(walk, model, seen, "more files opened than the index has valid entries");

    switch (seen.stop.end) {
    case SIM_END_RETURNED:
        if (model.end != MODEL_RETURNS || opened != listed || seen.counters.files_open != 0)
            walk_mismatch(walk, model, seen, "the walk returned where the reference does not");
        if (model.index_empty && seen.counters.directories_made != 0)
            walk_mismatch(walk, model, seen, "an empty index made a directory");
        check_complete_files(walk, model, seen, listed);
        {
            std::map<std::wstring, int> distinct;
            for (const model_entry &entry : model.entries)
                distinct[folded(entry.path)] = 1;
            if (seen.counters.files_created != distinct.size())
                walk_mismatch(walk, model, seen, "files other than the entries' were created");
        }
        return;
    case SIM_END_FAIL:
        if (seen.stop.which == FAILURE_PAYLOAD_HEADER) {
            if ((model.end != MODEL_HEADER_ERROR) || opened != listed)
                walk_mismatch(walk, model, seen, "a header error where the reference has none");
            check_complete_files(walk, model, seen, listed);
            return;
        }
        if (seen.stop.which == FAILURE_PAYLOAD_DECODE) {
            // After the last entry: the stream holds more than the entries'
            // contents, or does not end with its frame.
            if (model.end == MODEL_RETURNS && opened == listed && seen.counters.files_open == 0) {
                check_complete_files(walk, model, seen, listed);
                return;
            }
            // Only an entry that needs content can run out of it; the pieces
            // written before are whole.
            if (opened == 0 || model.entries[opened - 1].size == 0)
                walk_mismatch(walk, model, seen, "a decode error at an entry that needs no content");
            check_complete_files(walk, model, seen, opened - 1, true);
            sim_file_state partial = sim_lookup(model.entries[opened - 1].path.c_str());
            if (partial.kind != SIM_FILE || partial.size % EXPECTED_PIECE != 0 ||
                partial.size >= model.entries[opened - 1].size)
                walk_mismatch(walk, model, seen, "the file cut short by a decode error is not whole pieces");
            return;
        }
        walk_mismatch(walk, model, seen, "fail() with a message the walk must not give here");
    case SIM_END_FAIL_OPEN:
        if (opened == 0 || seen.counters.refusal == SIM_OPENED ||
            std::wstring(seen.stop.text) != model.entries[opened - 1].path)
            walk_mismatch(walk, model, seen, "an open failure for a file the platform did not refuse");
        check_complete_files(walk, model, seen, opened - 1);
        return;
    case SIM_END_FAIL_OS_ERROR: {
        uint32_t expected = walk.faults.fail_write != 0 ? SIM_ERROR_DISK_FULL : SIM_ERROR_WRITE_FAULT;
        if (seen.stop.which != FAILURE_UNPACK || opened == 0 ||
            (walk.faults.fail_write == 0 && walk.faults.empty_write == 0) || seen.stop.code != expected)
            walk_mismatch(walk, model, seen, "an unpack error without a failing write");
        check_complete_files(walk, model, seen, opened - 1, true);
        return;
    }
    case SIM_END_ABNORMAL:
        if (model.end != MODEL_ABNORMAL_END || opened != 0)
            walk_mismatch(walk, model, seen, "an abnormal end where the reference has none");
        return;
    case SIM_END_FAIL_QUOTED_OS_ERROR:
        if (model.end != MODEL_PATH_TOO_LONG || opened != listed || seen.stop.which != FAILURE_PATH_TOO_LONG ||
            seen.stop.code != EXPECTED_NAME_TOO_LONG || model.too_long_path != seen.stop.text)
            walk_mismatch(walk, model, seen, "a path too long where the reference has none, or another path");
        check_complete_files(walk, model, seen, listed);
        return;
    case SIM_END_FAIL_SPEC:
        break;
    }
    walk_mismatch(walk, model, seen, "a failure form the walk must not use here");
}

// ---- The exact prediction for a known content stream ------------------------------

namespace {
struct expected_file {
    std::wstring path;
    uint64_t size;
    uint64_t hash;
};
struct prediction {
    sim_end end = SIM_END_RETURNED;
    failure which = FAILURE_KINDS;
    uint32_t code = 0;
    std::wstring text;
    uint32_t opens = 0;
    std::map<std::wstring, expected_file> files;
};
} // namespace

// Replays the walk's effects entry by entry: opens, pieces of at most 32768
// bytes, every write with its faults, and where the content runs out.
static prediction predict(const walk_case &walk, const model_walk &model, const walk_observation &seen,
                          const std::vector<unsigned char> &decoded, uint64_t available, bool ends_clean)
{
    prediction p;
    uint64_t cursor = 0;
    uint32_t writes = 0;
    for (const model_entry &entry : model.entries) {
        p.opens++;
        // A refusal that the stand-in file system makes by itself (a name
        // that a mutation turned into a directory's, check_walk has judged
        // it) counts like an injected one.
        bool refused = walk.faults.refuse_open == p.opens ||
                       (seen.stop.end == SIM_END_FAIL_OPEN && seen.counters.refusal != SIM_REFUSAL_INJECTED &&
                        seen.counters.open_calls == p.opens);
        if (refused) {
            p.end = SIM_END_FAIL_OPEN;
            p.text = entry.path;
            return p;
        }
        expected_file &file = p.files[folded(entry.path)];
        file = {entry.path, 0, sim_hash_start()};
        for (uint64_t remaining = entry.size; remaining != 0;) {
            uint64_t piece = remaining < EXPECTED_PIECE ? remaining : EXPECTED_PIECE;
            if (cursor + piece > available) {
                p.end = SIM_END_FAIL;
                p.which = FAILURE_PAYLOAD_DECODE;
                return p;
            }
            for (uint64_t done = 0; done < piece;) {
                writes++;
                if (writes == walk.faults.fail_write || writes == walk.faults.empty_write) {
                    p.end = SIM_END_FAIL_OS_ERROR;
                    p.which = FAILURE_UNPACK;
                    p.code = writes == walk.faults.fail_write ? SIM_ERROR_DISK_FULL : SIM_ERROR_WRITE_FAULT;
                    return p;
                }
                uint64_t stored = piece - done;
                if (walk.faults.partial_writes != 0 && stored > walk.faults.partial_writes)
                    stored = walk.faults.partial_writes;
                file.hash = sim_hash(file.hash, decoded.data() + cursor + done, (size_t)stored);
                file.size += stored;
                done += stored;
            }
            cursor += piece;
            remaining -= piece;
        }
    }
    if (model.end == MODEL_HEADER_ERROR) {
        p.end = SIM_END_FAIL;
        p.which = FAILURE_PAYLOAD_HEADER;
    } else if (model.end == MODEL_ABNORMAL_END) {
        p.end = SIM_END_ABNORMAL;
    } else if (model.end == MODEL_PATH_TOO_LONG) {
        p.end = SIM_END_FAIL_QUOTED_OS_ERROR;
        p.which = FAILURE_PATH_TOO_LONG;
        p.code = EXPECTED_NAME_TOO_LONG;
        p.text = model.too_long_path;
    } else if (cursor != decoded.size() || available != decoded.size() || !ends_clean) {
        // Every entry written, and the stream holds more, or fails to end.
        p.end = SIM_END_FAIL;
        p.which = FAILURE_PAYLOAD_DECODE;
    }
    return p;
}

void check_walk_exact(const walk_case &walk, const model_walk &model, const walk_observation &seen,
                      const std::vector<unsigned char> &decoded, uint64_t available, bool ends_clean)
{
    check_walk(walk, model, seen);
    if (seen.counters.table_full || !model.header_accepted || walk.child_role || walk.refuse_decoder_context)
        return; // check_walk has said all there is
    prediction p = predict(walk, model, seen, decoded, available, ends_clean);
    if (seen.stop.end != p.end || (p.which != FAILURE_KINDS && seen.stop.which != p.which) ||
        seen.stop.code != p.code ||
        ((p.end == SIM_END_FAIL_OPEN || p.end == SIM_END_FAIL_QUOTED_OS_ERROR) && p.text != seen.stop.text))
        walk_mismatch(walk, model, seen, "the walk did not end as predicted for this content stream");
    if (seen.counters.open_calls != p.opens)
        walk_mismatch(walk, model, seen, "the walk stopped at another entry than predicted");
    for (const auto &item : p.files) {
        sim_file_state file = sim_lookup(item.second.path.c_str());
        if (file.kind != SIM_FILE || file.size != item.second.size || file.content_hash != item.second.hash)
            walk_mismatch(walk, model, seen, "a file's content differs from the entry's decoded bytes");
    }
    if (seen.counters.files_created != p.files.size())
        walk_mismatch(walk, model, seen, "files other than the entries' were created");
}
