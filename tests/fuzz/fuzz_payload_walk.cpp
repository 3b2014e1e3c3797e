// Structure-aware fuzz target for the payload walk. The input chooses a valid
// payload (entries, names, sizes, contents and a real zstd content stream made
// with the host's libzstd), then damages fields of it and picks the run's
// conditions: role, target directory length, platform faults. The harness
// knows the decoded bytes, so unless the damage reaches the content stream it
// predicts the walk's end exactly, with every file's content; otherwise it
// holds the walk to the reference reading as for an arbitrary block.
//
// Short inputs map to the plainest choices (FuzzedDataProvider yields the
// smallest value of a range once the input is used up), so the fuzzer starts
// from valid payloads and reaches damaged ones by mutation.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <vector>

#include "tests/unit/payload_builder.h"
#include "walk_harness.h"

namespace {

using payload_builder::put_u32;
using payload_builder::put_u64;
using payload_builder::set_u64;

struct built_entry {
    uint32_t flags = 0;
    uint64_t size = 0;
    std::vector<uint16_t> name;
    bool name_terminated = true;
    bool has_second = false;
    std::vector<uint16_t> second;
};

// Units that names are made of: letters of both cases, a blank, dots and
// units outside ASCII (a combining mark, surrogates, a non-character).
const uint16_t name_units[] = {'a', 'b', 'c', 'X', 'Y', 'Z', '0', '9', ' ', '.', '_', '-', '~',
                               0x00e9, 0x4e2d, 0x00a0, 0x0301, 0xd83d, 0xde00, 0xfffe};

// Sizes at the edges of the 32768-byte write pieces and the 131072-byte
// decoder output buffer.
const uint64_t edge_sizes[] = {1, 32767, 32768, 32769, 65535, 65536, 65537, 98304, 131071, 131072, 131073, 262144};

const uint64_t huge_sizes[] = {0, 1ull << 32, 1ull << 63, UINT64_MAX};

// Upper bound of the decoded bytes of one case (1.5 MiB), to keep a run short.
const uint64_t decoded_budget = 3u << 19;

enum mutation {
    NO_MUTATION,
    SET_FLAGS,          // one entry's flags, often a reserved bit
    DROP_LAST_FLAG,     // the index has no last entry
    EARLY_LAST_FLAG,    // an earlier entry ends the walk, records follow it
    CHANGE_SIZE,        // one entry's size a little off, or huge
    EMPTY_NAME,
    LONG_NAME,          // 4095 units, or 4096 units before the NUL
    UNTERMINATED_NAME,  // the name runs on into the next record
    SECOND_STRING,      // the second-string flag with a string of 0 to 4096 units
    TRAILING_BYTES,     // bytes after the last record
    EMPTY_INDEX,        // no record at all
    INDEX_LENGTH,       // the header's index length moved or extreme
    STREAM_LENGTH,      // the header's stream length moved or extreme
    BLOCK_SIZE,         // the block cut short or given bytes beyond its trailer
    INDEX_BYTE,         // one byte of the index changed
    STREAM_BYTE,        // one byte of the content stream changed
    MUTATION_KINDS,
};

uint32_t next_random(uint32_t &x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Contents of four kinds: noise (stored uncompressed by zstd), text, zeros
// and runs.
void append_content(std::vector<unsigned char> &out, uint64_t size, unsigned mode, uint32_t seed)
{
    uint32_t x = seed | 1;
    static const char text[] = "entry content, line after line\r\n";
    unsigned char run_byte = 0;
    uint32_t run_left = 0;
    for (uint64_t i = 0; i < size; i++) {
        switch (mode) {
        case 0:
            out.push_back((unsigned char)next_random(x));
            break;
        case 1:
            out.push_back((unsigned char)((unsigned char)text[i % (sizeof text - 1)] + (i / 4096) % 3));
            break;
        case 2:
            out.push_back(0);
            break;
        default:
            if (run_left == 0) {
                run_byte = (unsigned char)next_random(x);
                run_left = 1 + next_random(x) % 600;
            }
            out.push_back(run_byte);
            run_left--;
            break;
        }
    }
}

ZSTD_CCtx *compressor()
{
    static ZSTD_CCtx *context = ZSTD_createCCtx();
    return context;
}

void append_frame(std::vector<unsigned char> &stream, const unsigned char *data, size_t size, int level,
                  bool checksum, bool content_size)
{
    ZSTD_CCtx *context = compressor();
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    size_t at = stream.size();
    size_t bound = ZSTD_compressBound(size);
    stream.resize(at + bound);
    size_t written = ZSTD_compress2(context, stream.data() + at, bound, data, size);
    if (ZSTD_isError(written))
        abort();
    stream.resize(at + written);
}

void put_units(std::vector<unsigned char> &out, const std::vector<uint16_t> &units, bool terminated)
{
    payload_builder::put_units(out, std::u16string(units.begin(), units.end()), terminated);
}

std::vector<uint16_t> make_name(FuzzedDataProvider &in)
{
    std::vector<uint16_t> name;
    int depth = in.ConsumeIntegralInRange(0, 3);
    for (int level = 0; level <= depth; level++) {
        if (level > 0)
            name.push_back('\\');
        // Directories and files never share a name, so only a mutation can
        // make a file's path a directory's.
        name.push_back(level == depth ? 'f' : 'd');
        int length = in.ConsumeIntegralInRange(0, 5);
        for (int i = 0; i < length; i++)
            name.push_back(name_units[in.ConsumeIntegralInRange<size_t>(0, sizeof name_units / 2 - 1)]);
    }
    return name;
}

uint64_t make_size(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<uint64_t>(0, 300);
    case 1: return edge_sizes[in.ConsumeIntegralInRange<size_t>(0, sizeof edge_sizes / 8 - 1)];
    case 2: return in.ConsumeIntegralInRange<uint64_t>(0, 70000);
    default: return 0;
    }
}

std::vector<uint16_t> repeated_units(size_t count)
{
    std::vector<uint16_t> units(count, 'n');
    for (size_t i = 100; i < count; i += 100)
        units[i] = '\\'; // a deep path, each level a directory
    return units;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);

    // ---- A valid payload ----
    std::vector<built_entry> entries(in.ConsumeIntegralInRange<size_t>(1, 12));
    std::vector<unsigned char> decoded;
    for (built_entry &entry : entries) {
        entry.flags = in.ConsumeBool() ? 1 : 0; // flag 1 is accepted and ignored
        entry.name = make_name(in);
        uint64_t wanted = make_size(in);
        entry.size = wanted <= decoded_budget - decoded.size() ? wanted : 0;
        append_content(decoded, entry.size, in.ConsumeIntegralInRange(0u, 3u), in.ConsumeIntegral<uint32_t>());
    }
    entries.back().flags |= PAYLOAD_FLAG_LAST_ENTRY;
    // Decoded bytes beyond the entries' contents, which the walk refuses.
    if (in.ConsumeIntegralInRange(0, 3) == 3)
        append_content(decoded, in.ConsumeIntegralInRange<uint64_t>(1, 5000), 0, 7);

    int level = in.ConsumeIntegralInRange(1, 4) - 2; // -1 (fast) to 2
    bool checksum = in.ConsumeBool();
    // 0: as zstd writes it; 1: window of exactly 2^27 bytes (accepted);
    // 2: window of 2^28 bytes, beyond the decoder's default limit.
    int window = in.ConsumeIntegralInRange(0, 7);
    window = window == 6 ? 1 : window == 7 ? 2 : 0;
    bool content_size = window == 0 && in.ConsumeBool();
    size_t split = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, decoded.size()) : decoded.size();
    bool skippable = in.ConsumeIntegralInRange(0, 3) == 3;
    size_t junk = in.ConsumeIntegralInRange(0, 7) == 7 ? in.ConsumeIntegralInRange<size_t>(1, 6) : 0;

    // ---- The run's conditions ----
    walk_case walk = {};
    walk.child_role = in.ConsumeIntegralInRange(0, 7) == 7;
    int target_mode = in.ConsumeIntegralInRange(0, 9);
    switch (in.ConsumeIntegralInRange(0, 15)) {
    case 1: walk.faults.refuse_open = in.ConsumeIntegralInRange<uint32_t>(1, (uint32_t)entries.size()); break;
    case 2: walk.faults.fail_write = in.ConsumeIntegralInRange<uint32_t>(1, 40); break;
    case 3: walk.faults.empty_write = in.ConsumeIntegralInRange<uint32_t>(1, 40); break;
    case 4: walk.faults.partial_writes = in.ConsumeIntegralInRange<uint32_t>(1, 40000); break;
    case 6: walk.refuse_decoder_context = true; break;
    default: break;
    }

    // ---- Damage to the entries ----
    std::vector<unsigned char> trailing;
    int mutations = in.ConsumeIntegralInRange(0, 3);
    std::vector<int> late; // applied to the serialised block
    for (int m = 0; m < mutations; m++) {
        int kind = in.ConsumeIntegralInRange(0, MUTATION_KINDS - 1);
        built_entry &entry = entries[in.ConsumeIntegralInRange<size_t>(0, entries.size() - 1)];
        switch (kind) {
        case SET_FLAGS: {
            static const uint32_t values[] = {2, 3, 5, 6, 7, 8, 9, 0x80000000u};
            entry.flags = in.ConsumeBool() ? values[in.ConsumeIntegralInRange(0, 7)] : in.ConsumeIntegral<uint32_t>();
            break;
        }
        case DROP_LAST_FLAG: entries.back().flags &= ~(uint32_t)PAYLOAD_FLAG_LAST_ENTRY; break;
        case EARLY_LAST_FLAG: entry.flags |= PAYLOAD_FLAG_LAST_ENTRY; break;
        case CHANGE_SIZE:
            if (in.ConsumeBool())
                entry.size += (uint64_t)(int64_t)in.ConsumeIntegralInRange(-3, 3);
            else
                entry.size = huge_sizes[in.ConsumeIntegralInRange(0, 3)];
            break;
        case EMPTY_NAME: entry.name.clear(); break;
        case LONG_NAME: entry.name = repeated_units(in.ConsumeBool() ? 4096 : 4095); break;
        case UNTERMINATED_NAME: entry.name_terminated = false; break;
        case SECOND_STRING: {
            static const size_t lengths[] = {0, 1, 5, 4095, 4096};
            entry.has_second = true;
            entry.flags |= PAYLOAD_FLAG_SECOND_STRING;
            entry.second = std::vector<uint16_t>(lengths[in.ConsumeIntegralInRange(0, 4)], 's');
            break;
        }
        case TRAILING_BYTES: {
            size_t count = in.ConsumeIntegralInRange<size_t>(1, 13);
            for (size_t i = 0; i < count; i++)
                trailing.push_back(in.ConsumeIntegral<uint8_t>());
            break;
        }
        case EMPTY_INDEX: entries.clear(); break;
        default:
            if (kind != NO_MUTATION)
                late.push_back(kind);
            break;
        }
        if (entries.empty())
            break;
    }

    // ---- Serialise ----
    std::vector<unsigned char> index;
    for (const built_entry &entry : entries) {
        put_u32(index, entry.flags);
        put_u64(index, entry.size);
        put_units(index, entry.name, entry.name_terminated);
        if (entry.has_second)
            put_units(index, entry.second, true);
    }
    index.insert(index.end(), trailing.begin(), trailing.end());

    std::vector<unsigned char> stream;
    append_frame(stream, decoded.data(), split, level, checksum, content_size);
    if (window != 0 && (stream[4] & 0xe0) == 0) // no content size, not single-segment
        stream[5] = window == 1 ? 0x88 : 0x90;   // exponent 17 or 18: 2^27 or 2^28 bytes
    else
        window = 0;
    if (skippable) {
        put_u32(stream, 0x184d2a50u + in.ConsumeIntegralInRange(0u, 15u));
        size_t count = in.ConsumeIntegralInRange<size_t>(0, 40);
        put_u32(stream, (uint32_t)count);
        stream.insert(stream.end(), count, 0xab);
    }
    if (split < decoded.size())
        append_frame(stream, decoded.data() + split, decoded.size() - split, level, checksum, content_size);
    // Bytes after the last frame; a first byte of 0 starts no frame.
    for (size_t i = 0; i < junk; i++)
        stream.push_back(i == 0 ? 0 : in.ConsumeIntegral<uint8_t>());

    std::vector<unsigned char> block = payload_builder::block(index, stream);

    // ---- Damage to the block ----
    for (int kind : late) {
        if (block.size() < PAYLOAD_HEADER_BYTES + PAYLOAD_TRAILER_BYTES)
            break; // cut below a header and a trailer: nothing left to damage
        uint64_t capacity = block.size() - PAYLOAD_HEADER_BYTES;
        size_t stream_at = PAYLOAD_HEADER_BYTES + index.size();
        switch (kind) {
        case INDEX_LENGTH: {
            const uint64_t values[] = {0, capacity, capacity + 1, UINT64_MAX};
            set_u64(block, 0, in.ConsumeBool() ? index.size() + (uint64_t)(int64_t)in.ConsumeIntegralInRange(-20, 20)
                                               : values[in.ConsumeIntegralInRange(0, 3)]);
            break;
        }
        case STREAM_LENGTH: {
            const uint64_t values[] = {0, capacity - index.size(), capacity - index.size() + 1, UINT64_MAX};
            set_u64(block, 8, in.ConsumeBool() ? stream.size() + (uint64_t)(int64_t)in.ConsumeIntegralInRange(-20, 20)
                                               : values[in.ConsumeIntegralInRange(0, 3)]);
            break;
        }
        case BLOCK_SIZE:
            if (in.ConsumeBool()) {
                size_t cut = in.ConsumeIntegralInRange<size_t>(1, 40);
                block.resize(cut < block.size() ? block.size() - cut : 0);
            } else
                block.resize(block.size() + in.ConsumeIntegralInRange<size_t>(1, 40), 0x5a);
            break;
        case INDEX_BYTE: {
            size_t at = PAYLOAD_HEADER_BYTES + (index.empty() ? 0 : in.ConsumeIntegralInRange<size_t>(0, index.size() - 1));
            if (!index.empty() && at < block.size())
                block[at] ^= (unsigned char)in.ConsumeIntegralInRange(1, 255);
            break;
        }
        case STREAM_BYTE: {
            size_t at = stream_at + in.ConsumeIntegralInRange<size_t>(0, stream.size() - 1);
            if (at < block.size())
                block[at] ^= (unsigned char)in.ConsumeIntegralInRange(1, 255);
            break;
        }
        }
    }

    // ---- The target directory: C:\Temp\ and one name ----
    long first_name = entries.empty() ? 0 : (long)entries[0].name.size();
    long target_length = 0;
    switch (target_mode) {
    case 6: target_length = 4094 - first_name; break; // the first path takes exactly 4096 units
    case 7: target_length = 4095 - first_name; break; // one unit too many
    case 8: target_length = 4094; break;              // room for the backslash, none for a name
    case 9: target_length = 4095; break;              // no room for the backslash
    default: break;
    }
    if (target_length > 8)
        walk.target_directory = HARNESS_TEMP_FOLDER L"\\" + std::wstring((size_t)target_length - 8, L'x');
    else
        walk.target_directory = HARNESS_TEMP_FOLDER L"\\onefile_4312_051209_paPEmIhNHSk";

    // A case's block on its own, to embed into a real launcher and run.
    if (const char *out = getenv("MERVAX_FUZZ_BLOCK_OUT")) {
        FILE *file = fopen(out, "wb");
        if (file == NULL || fwrite(block.data(), 1, block.size(), file) != block.size() || fclose(file) != 0)
            abort();
    }

    // ---- Walk and compare ----
    unsigned char *exact = (unsigned char *)malloc(block.size());
    memcpy(exact, block.data(), block.size());
    walk.block = exact;
    walk.block_size = block.size();
    model_walk model = model_payload_walk(exact, walk.block_size, walk.target_directory, walk.child_role);
    // The decoded bytes are known when the walk reads exactly the stream
    // that was made, byte for byte, wherever the damage went.
    bool stream_known = model.header_accepted && model.stream_offset == PAYLOAD_HEADER_BYTES + index.size() &&
                        model.stream_length == stream.size() &&
                        memcmp(exact + model.stream_offset, stream.data(), stream.size()) == 0;
    // The stream ends with its last frame unless a skippable frame or junk
    // follows that frame, or its window is refused.
    bool ends_clean = window != 2 && junk == 0 && !(skippable && split == decoded.size());
    // Every case both ways: decoded on the walk's own thread, and ahead of
    // the writes on a thread of its own; the child role walks nothing.
    for (int threaded = 0; threaded < (walk.child_role ? 1 : 2); threaded++) {
        walk.threaded = threaded != 0;
        walk_observation seen;
        run_walk(walk, seen);
        if (stream_known)
            check_walk_exact(walk, model, seen, decoded, window == 2 ? 0 : decoded.size(), ends_clean);
        else
            check_walk(walk, model, seen);
    }
    free(exact);
    return 0;
}
