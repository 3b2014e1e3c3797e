// The cached folder's proof: the expected names in a hash table built from
// the index, one listing walk of the tree that looks every name up and
// checks every file's listed size, then the digest of each file read
// through a fixed buffer, on a few threads when the files are large.
#include "launcher/cache_proof.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/thread_crew.h"
#include "paths/random_token.h"
#include "paths/text.h"
#include "payload/entry_digests.h"
#include "platform/system_calls.h"

// Read per call while digesting: large enough that the call's cost is
// small beside the digest of the bytes (1 MiB at several GB/s is a few
// hundred microseconds), small enough to stay in the processor's cache.
#define PROOF_READ_BYTES (1u << 20)
// From this many bytes the files are proven on several threads. Below it
// the threads' starts (a few milliseconds under Wine on a loaded machine)
// cost more than they save: what the threads share is the bytes' reading
// and digest (about 0.15 ms per MB), while the opens and closes of the files
// pass one system service and gain little.
#define PROOF_THREADS_FROM_BYTES (32u << 20)
// Threads that prove files at once, the main one among them; more gain
// little, as every open and close of a file passes one system service.
#define PROOF_MAX_THREADS 4u
// Reserved, not committed, for each helper: its path (8 KiB) and the
// system's frames below CreateFileW and ReadFile, with room to spare; the
// read buffer is on the heap.
#define PROOF_THREAD_STACK_BYTES (256u << 10)
// Folder levels the walk can stand in at once: every level adds a backslash
// and at least one unit of name to a path of at most 4096 units.
#define PROOF_MAX_DEPTH ((int)(PAYLOAD_FULL_PATH_MAX_UNITS / 2))

// A name the folder may hold, relative to it: an entry's file, or one of
// the folders above an entry (entry < 0).
struct expected_name {
    const unsigned char *name; // UTF-16LE units inside the index
    uint32_t units;
    int64_t entry;
    uint64_t size; // the entry's
    bool seen;
};

struct name_table {
    expected_name *slots;
    size_t capacity; // a power of two, at least twice the names
};

static uint64_t hash_units(const unsigned char *bytes, uint32_t units)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < 2 * units; i++) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static uint64_t hash_wide(const wchar_t *text, size_t units)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < units; i++) {
        hash ^= (unsigned char)(text[i] & 0xFF);
        hash *= 0x100000001b3ull;
        hash ^= (unsigned char)(text[i] >> 8);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static bool same_name(const expected_name *slot, const wchar_t *text, size_t units)
{
    if (slot->units != units)
        return false;
    for (size_t i = 0; i < units; i++)
        if ((wchar_t)(slot->name[2 * i] | (slot->name[2 * i + 1] << 8)) != text[i])
            return false;
    return true;
}

static expected_name *find_name(const name_table *table, const wchar_t *text, size_t units)
{
    size_t mask = table->capacity - 1;
    for (size_t i = (size_t)hash_wide(text, units) & mask;; i = (i + 1) & mask) {
        expected_name *slot = &table->slots[i];
        if (slot->name == NULL)
            return NULL;
        if (same_name(slot, text, units))
            return slot;
    }
}

// Adds a name unless it is there (a folder shared by several entries);
// false when an entry's file name is there twice, or as a folder.
static bool add_name(name_table *table, const unsigned char *name, uint32_t units, int64_t entry, uint64_t size)
{
    size_t mask = table->capacity - 1;
    for (size_t i = (size_t)hash_units(name, units) & mask;; i = (i + 1) & mask) {
        expected_name *slot = &table->slots[i];
        if (slot->name == NULL) {
            *slot = expected_name{name, units, entry, size, false};
            return true;
        }
        if (slot->units == units && memcmp(slot->name, name, 2 * (size_t)units) == 0)
            return entry < 0 && slot->entry < 0;
    }
}

static bool is_backslash_at(const unsigned char *name, uint32_t unit)
{
    return name[2 * unit] == '\\' && name[2 * unit + 1] == 0;
}

// Every entry's name and every folder above one. The index was checked
// before (check_payload_names), so every record reads.
static bool build_name_table(const cache_build *build, name_table *table)
{
    size_t names = 0;
    payload_index pass = build->index;
    for (uint32_t i = 0; i < build->entries; i++) {
        payload_entry entry;
        read_payload_entry(&pass, &entry);
        names++;
        for (uint32_t u = 0; u < entry.name_units; u++)
            if (is_backslash_at(entry.name, u))
                names++;
    }
    table->capacity = 16;
    while (table->capacity < 2 * names)
        table->capacity *= 2;
    table->slots = (expected_name *)calloc(table->capacity, sizeof(expected_name));
    if (table->slots == NULL)
        return false;
    pass = build->index;
    for (uint32_t i = 0; i < build->entries; i++) {
        payload_entry entry;
        read_payload_entry(&pass, &entry);
        for (uint32_t u = 0; u < entry.name_units; u++)
            if (is_backslash_at(entry.name, u) && !add_name(table, entry.name, u, -1, 0))
                return false;
        if (!add_name(table, entry.name, entry.name_units, i, entry.size))
            return false;
    }
    return true;
}

struct digest_reader {
    unsigned char *buffer; // PROOF_READ_BYTES
    XXH64_state_s *state;
};

static bool file_matches(const wchar_t *path, uint64_t size, uint64_t digest, digest_reader *reader)
{
    // No writer while it is read: a file that another process has open for
    // writing is not proven.
    HANDLE file = system_calls.CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    ZSTD_XXH64_reset(reader->state, ENTRY_DIGEST_SEED);
    uint64_t total = 0;
    bool read_all = false;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, reader->buffer, PROOF_READ_BYTES, &got, NULL))
            break;
        if (got == 0) {
            read_all = true;
            break;
        }
        total += got;
        if (total > size)
            break;
        ZSTD_XXH64_update(reader->state, reader->buffer, got);
    }
    system_calls.CloseHandle(file);
    return read_all && total == size && ZSTD_XXH64_digest(reader->state) == digest;
}

// The files that the walk found in their places, each the size of its
// entry, proven by a few threads that take them one at a time (the largest
// first, so that no thread is left with a large file at the end).
struct file_proof {
    const wchar_t *folder;
    size_t folder_units;
    const unsigned char *digests;
    const expected_name **files;
    uint32_t count;
    volatile LONG next;   // the next file to take, through InterlockedIncrement
    volatile LONG failed; // set once by the first mismatch; the others stop
};

static bool entry_path(const file_proof *proof, const expected_name *file, wchar_t *path)
{
    // The folder, a backslash, the name and the terminator.
    if (proof->folder_units + 1 + file->units + 1 > PAYLOAD_FULL_PATH_MAX_UNITS)
        return false;
    wmemcpy(path, proof->folder, proof->folder_units);
    path[proof->folder_units] = L'\\';
    wchar_t *name = path + proof->folder_units + 1;
    for (uint32_t i = 0; i < file->units; i++)
        name[i] = (wchar_t)(file->name[2 * i] | (file->name[2 * i + 1] << 8));
    name[file->units] = 0;
    return true;
}

static DWORD WINAPI prove_files(void *context)
{
    file_proof *proof = (file_proof *)context;
    digest_reader reader = {(unsigned char *)malloc(PROOF_READ_BYTES), ZSTD_XXH64_createState()};
    if (reader.buffer == NULL || reader.state == NULL)
        InterlockedExchange(&proof->failed, 1);
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    while (proof->failed == 0) {
        LONG taken = InterlockedIncrement(&proof->next) - 1;
        if (taken >= (LONG)proof->count)
            break;
        const expected_name *file = proof->files[taken];
        if (!entry_path(proof, file, path) ||
            !file_matches(path, file->size, entry_digest_at(proof->digests, (uint32_t)file->entry), &reader))
            InterlockedExchange(&proof->failed, 1);
    }
    free(reader.buffer);
    if (reader.state != NULL)
        ZSTD_XXH64_freeState(reader.state);
    return 0;
}

static int larger_first(const void *a, const void *b)
{
    uint64_t x = (*(const expected_name *const *)a)->size, y = (*(const expected_name *const *)b)->size;
    return x > y ? -1 : x < y ? 1 : 0;
}

// Whether every one of the walk's files digests to its entry's digest;
// false at the first that does not, or that cannot be read.
static bool files_match(const wchar_t *folder, const cache_build *build, const expected_name **files,
                        uint32_t count)
{
    file_proof proof = {folder, wcslen(folder), build->digests, files, count, 0, 0};
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; i++)
        bytes += files[i]->size;
    uint32_t threads = 1;
    if (bytes >= PROOF_THREADS_FROM_BYTES) {
        // No more than the processors either (thread_crew.h).
        threads = count < PROOF_MAX_THREADS ? count : PROOF_MAX_THREADS;
        qsort(files, count, sizeof *files, larger_first);
    }
    // A helper that cannot be started leaves its share to the others.
    run_on_threads((int)threads, PROOF_THREAD_STACK_BYTES, prove_files, &proof);
    return proof.failed == 0;
}

static bool is_dot_name(const wchar_t *name)
{
    return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// The marker and the record are proven on their own; a host is this
// launcher's image, written by each run for itself and started by its full
// path only, and one that an ended run's application instance still runs
// from cannot be removed.
bool is_cached_folder_own_file(const wchar_t *name)
{
    if (wcscmp(name, RUN_MARKER_NAME) == 0 || wcscmp(name, CACHE_RECORD_NAME) == 0)
        return true;
    static const wchar_t host_start[] = L".mervax-host.";
    static const wchar_t host_end[] = L".exe";
    size_t start = ARRAY_UNITS(host_start) - 1, end = ARRAY_UNITS(host_end) - 1;
    return wcslen(name) == start + RANDOM_TOKEN_UNITS - 1 + end && wcsncmp(name, host_start, start) == 0 &&
           wcscmp(name + start + RANDOM_TOKEN_UNITS - 1, host_end) == 0;
}

static HANDLE begin_listing(wchar_t *path, size_t length, WIN32_FIND_DATAW *found)
{
    // Room for the backslash, the asterisk and the terminator.
    if (length + 3 > PAYLOAD_FULL_PATH_MAX_UNITS)
        return INVALID_HANDLE_VALUE;
    wmemcpy(path + length, L"\\*", 3);
    HANDLE search = FindFirstFileExW(path, FindExInfoBasic, found, FindExSearchNameMatch, NULL,
                                     FIND_FIRST_EX_LARGE_FETCH);
    path[length] = 0;
    return search;
}

// The walk, depth first, with one path buffer and a table of open listings.
static bool walk_matches(const wchar_t *folder, const cache_build *build, name_table *table,
                         const expected_name **files)
{
    struct level {
        HANDLE search;
        size_t length; // of the folder's path in `path`
    };
    static level levels[PROOF_MAX_DEPTH];
    static wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    WIN32_FIND_DATAW found;
    size_t root_length = wcslen(folder);
    if (root_length >= PAYLOAD_FULL_PATH_MAX_UNITS)
        return false;
    wmemcpy(path, folder, root_length + 1);
    HANDLE search = begin_listing(path, root_length, &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    levels[0] = level{search, root_length};
    int depth = 1;
    bool have = true;
    bool matches = true;
    uint32_t files_seen = 0;
    while (depth > 0 && matches) {
        level *top = &levels[depth - 1];
        if (!have && !system_calls.FindNextFileW(top->search, &found)) {
            system_calls.FindClose(top->search);
            depth--;
            if (depth > 0)
                path[levels[depth - 1].length] = 0;
            continue;
        }
        have = false;
        if (is_dot_name(found.cFileName))
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            matches = false;
            break;
        }
        bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (depth == 1 && !directory && is_cached_folder_own_file(found.cFileName))
            continue;
        // The folder's path, a backslash and the name, with room for the
        // terminator.
        size_t name_units = wcslen(found.cFileName);
        size_t length = top->length + 1 + name_units;
        if (length + 1 > PAYLOAD_FULL_PATH_MAX_UNITS) {
            matches = false;
            break;
        }
        path[top->length] = L'\\';
        wmemcpy(path + top->length + 1, found.cFileName, name_units + 1);
        expected_name *name = find_name(table, path + root_length + 1, length - root_length - 1);
        if (name == NULL || name->seen || directory != (name->entry < 0)) {
            matches = false;
            break;
        }
        name->seen = true;
        if (directory) {
            if (depth >= PROOF_MAX_DEPTH) {
                matches = false;
                break;
            }
            search = begin_listing(path, length, &found);
            if (search == INVALID_HANDLE_VALUE) {
                matches = false;
                break;
            }
            levels[depth++] = level{search, length};
            have = true;
            continue;
        }
        // The listing's size first: a file of another size costs no read.
        uint64_t size = ((uint64_t)found.nFileSizeHigh << 32) | found.nFileSizeLow;
        if (size != name->size) {
            matches = false;
            break;
        }
        // Each name is seen once, so at most one per entry.
        files[files_seen++] = name;
        path[top->length] = 0;
    }
    while (depth > 0)
        system_calls.FindClose(levels[--depth].search);
    return matches && files_seen == build->entries;
}

static bool read_record(const wchar_t *folder, unsigned char record[CACHE_RECORD_BYTES])
{
    return read_launcher_file(folder, CACHE_RECORD_NAME, record, CACHE_RECORD_BYTES);
}

bool cache_record_matches_build(const wchar_t *folder, const cache_build *build)
{
    unsigned char record[CACHE_RECORD_BYTES];
    return read_record(folder, record) && cache_record_matches(record, build->id, build->entries);
}

bool prove_cached_folder(const wchar_t *folder, HANDLE hold, const cache_build *build)
{
    if (!folder_protected_as_granted(hold, &build->identity, &build->grants) ||
        !cache_record_matches_build(folder, build) ||
        !run_marker_matches(folder, &build->identity, false, 0))
        return false;
    name_table table = {NULL, 0};
    const expected_name **files = (const expected_name **)calloc(build->entries, sizeof *files);
    bool proven = files != NULL && build_name_table(build, &table);
    proven = proven && walk_matches(folder, build, &table, files);
    proven = proven && files_match(folder, build, files, build->entries);
    free(files);
    free(table.slots);
    return proven;
}

// Not flushed: a power loss that leaves the record but loses a file's last
// bytes is what the proof of the next start finds and repairs.
bool write_cache_record(const wchar_t *folder, const cache_build *build)
{
    unsigned char record[CACHE_RECORD_BYTES];
    encode_cache_record(record, build->id, build->entries);
    return write_launcher_file(folder, CACHE_RECORD_NAME, record, CACHE_RECORD_BYTES);
}

bool cached_folder_proven_for_host(const wchar_t *folder)
{
    run_identity identity;
    run_folder_grants grants;
    uint32_t error = 0;
    unsigned char record[CACHE_RECORD_BYTES];
    // What cannot be read proves nothing: the folder is not loaded from.
    bool proven = make_run_identity(build_product_name(), &identity) && read_run_folder_grants(&grants, &error);
    HANDLE held = proven ? open_plain_run_folder(folder) : INVALID_HANDLE_VALUE;
    proven = held != INVALID_HANDLE_VALUE && folder_protected_as_granted(held, &identity, &grants) &&
             run_marker_matches(folder, &identity, false, 0) && read_record(folder, record) &&
             cache_record_is_complete(record);
    if (held != INVALID_HANDLE_VALUE)
        system_calls.CloseHandle(held);
    return proven;
}

void require_cached_folder_for_host(const wchar_t *folder)
{
    if (!cached_folder_proven_for_host(folder))
        fail_target_not_from_run(folder);
}
