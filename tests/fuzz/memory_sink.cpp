// The host's sink: the walk's file calls over an in-memory file system, the
// launcher's failure forms as records plus a jump back to the harness, and
// the release of what a run left allocated. No heap use of its own, so that
// everything allocated during a run is the launcher's.
#include "memory_sink.h"

#include <pthread.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "diagnostics/failure.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_TRACK_ALLOCATIONS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

sim_stop sim_last_stop;
sim_counters sim_count;

// ---- Failure forms ----------------------------------------------------------

static jmp_buf *active_run;

[[noreturn]] static void stop_run(sim_end end, failure which, uint32_t code, const wchar_t *text)
{
    sim_last_stop.end = end;
    sim_last_stop.which = which;
    sim_last_stop.code = code;
    sim_last_stop.text[0] = 0;
    if (text != NULL) {
        wcsncpy(sim_last_stop.text, text, SIM_TEXT_UNITS - 1);
        sim_last_stop.text[SIM_TEXT_UNITS - 1] = 0;
    }
    if (active_run == NULL)
        abort(); // a failure form outside sim_run: the harness is broken
    // As the launcher's failure clean-up does, before the run's allocations
    // go: the walk's decoding thread, if one runs, is ended.
    end_payload_walk();
    longjmp(*active_run, 1);
}

void fail(failure which)
{
    stop_run(SIM_END_FAIL, which, 0, NULL);
}

void fail_with_os_error(failure which, uint32_t code)
{
    stop_run(SIM_END_FAIL_OS_ERROR, which, code, NULL);
}

void fail_spec_expansion(const wchar_t *spec)
{
    stop_run(SIM_END_FAIL_SPEC, FAILURE_SPEC_EXPANSION, 0, spec);
}

void fail_open_for_writing(const wchar_t *path)
{
    stop_run(SIM_END_FAIL_OPEN, FAILURE_OPEN_FOR_WRITING, 0, path);
}

void fail_quoting_os_error(failure which, const wchar_t *quoted, uint32_t code)
{
    stop_run(SIM_END_FAIL_QUOTED_OS_ERROR, which, code, quoted);
}

void abnormal_end(void)
{
    stop_run(SIM_END_ABNORMAL, FAILURE_KINDS, 0, NULL);
}

const char *sim_end_name(sim_end end)
{
    switch (end) {
    case SIM_END_RETURNED: return "returned";
    case SIM_END_FAIL: return "fail";
    case SIM_END_FAIL_OS_ERROR: return "fail_with_os_error";
    case SIM_END_FAIL_OPEN: return "fail_open_for_writing";
    case SIM_END_FAIL_SPEC: return "fail_spec_expansion";
    case SIM_END_FAIL_QUOTED_OS_ERROR: return "fail_quoting_os_error";
    case SIM_END_ABNORMAL: return "abnormal end";
    }
    return "?";
}

// ---- Allocations made during a run -------------------------------------------

#ifdef SIM_TRACK_ALLOCATIONS
// Enough for the decoder's few buffers and the 1024 remembered directories.
#define TRACKED_MAX 8192
// Addresses as numbers: the hooks see them as const volatile.
static uintptr_t tracked[TRACKED_MAX];
static size_t tracked_count;
static bool tracking_overflowed;
// Only the run's own thread and the walk's decoding thread, which share the
// list under a spin lock (a mutex could allocate).
static thread_local bool tracking;
static bool tracked_busy;

static void lock_tracked(void)
{
    while (__atomic_exchange_n(&tracked_busy, true, __ATOMIC_ACQUIRE))
        ;
}

static void unlock_tracked(void)
{
    __atomic_store_n(&tracked_busy, false, __ATOMIC_RELEASE);
}

static void on_malloc(const volatile void *pointer, size_t)
{
    if (!tracking)
        return;
    lock_tracked();
    if (tracked_count == TRACKED_MAX)
        tracking_overflowed = true;
    else
        tracked[tracked_count++] = (uintptr_t)pointer;
    unlock_tracked();
}

static void on_free(const volatile void *pointer)
{
    if (!tracking)
        return;
    lock_tracked();
    for (size_t i = tracked_count; i > 0; i--) {
        if (tracked[i - 1] == (uintptr_t)pointer) {
            tracked[i - 1] = tracked[--tracked_count];
            break;
        }
    }
    unlock_tracked();
}

static void begin_tracking(void)
{
    static bool installed;
    if (!installed) {
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        installed = true;
    }
    tracked_count = 0;
    tracking = true;
}

static void release_tracked(void)
{
    tracking = false;
    for (size_t i = 0; i < tracked_count; i++)
        free((void *)tracked[i]);
    tracked_count = 0;
    if (tracking_overflowed) {
        // Only a leak, but a growing one: say so once.
        static bool told;
        if (!told)
            fprintf(stderr, "platform_sim: more than %d allocations in one run; the rest leak\n", TRACKED_MAX);
        told = true;
        tracking_overflowed = false;
    }
}
static bool track_this_thread(bool on)
{
    bool was = tracking;
    tracking = on;
    return was;
}
#else
static void begin_tracking(void)
{
}
static void release_tracked(void)
{
}
static bool track_this_thread(bool)
{
    return false;
}
#endif

// ---- The walk's decoding thread ------------------------------------------------

static pthread_t decoding_thread;
static pthread_mutex_t ring_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ring_changed = PTHREAD_COND_INITIALIZER;
static void (*thread_body)(void *);
static void *thread_argument;
static bool thread_tracks; // the run that started it tracks its allocations

static void *run_thread_body(void *)
{
    track_this_thread(thread_tracks);
    thread_body(thread_argument);
    track_this_thread(false);
    return NULL;
}

// The thread's own records (its stack, its control block) are the system's,
// not the walk's: made with the run's tracking paused, and released by the
// thread's end, which nothing waits for.
static bool sim_start(void *, void (*body)(void *argument), void *argument)
{
    thread_body = body;
    thread_argument = argument;
    thread_tracks = track_this_thread(false);
    bool started = pthread_create(&decoding_thread, NULL, run_thread_body, NULL) == 0;
    if (started && pthread_detach(decoding_thread) != 0)
        abort();
    track_this_thread(thread_tracks);
    return started;
}

static void sim_lock(void *)
{
    pthread_mutex_lock(&ring_mutex);
}

static void sim_unlock(void *)
{
    pthread_mutex_unlock(&ring_mutex);
}

static void sim_wait(void *)
{
    pthread_cond_wait(&ring_changed, &ring_mutex);
}

static void sim_wake(void *)
{
    pthread_cond_broadcast(&ring_changed);
}

const walk_threads sim_threads = {NULL, 0, sim_start, sim_lock, sim_unlock, sim_wait, sim_wake};

void sim_run(void (*body)(void *), void *context)
{
    jmp_buf jump;
    sim_last_stop.end = SIM_END_RETURNED;
    sim_last_stop.which = FAILURE_KINDS;
    sim_last_stop.text[0] = 0;
    sim_last_stop.code = 0;
    active_run = &jump;
    begin_tracking();
    if (setjmp(jump) == 0)
        body(context);
    release_tracked();
    active_run = NULL;
}

// ---- The file system ----------------------------------------------------------

// Open addressing over 64-bit path hashes. A collision of two paths would
// merge them; at 64 bits and a few thousand paths per run that stays out of
// reach. Slots of an earlier run are told apart by the generation.
#define NODE_SLOTS (1u << 16)
#define NODE_PROBES 64

struct node {
    uint64_t key;
    uint32_t generation;
    bool open;
    sim_file_state state;
};

static node nodes[NODE_SLOTS];
static uint32_t generation = 1;
static sim_faults faults;
// The one open file, or null.
static node *open_node;
// The range of the last write's bytes that the sink read in full.
static const unsigned char *touched_from;
static const unsigned char *touched_to;

uint64_t sim_hash_start(void)
{
    return 0xcbf29ce484222325ull;
}

uint64_t sim_hash(uint64_t hash, const unsigned char *data, size_t count)
{
    for (size_t i = 0; i < count; i++)
        hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

// Hash of the first `units` units of path with ASCII letters folded.
static uint64_t path_key(const wchar_t *path, size_t units)
{
    uint64_t hash = sim_hash_start();
    for (size_t i = 0; i < units; i++) {
        uint32_t unit = (uint32_t)path[i];
        if (unit >= 'A' && unit <= 'Z')
            unit += 'a' - 'A';
        unsigned char bytes[4] = {(unsigned char)unit, (unsigned char)(unit >> 8), (unsigned char)(unit >> 16),
                                  (unsigned char)(unit >> 24)};
        hash = sim_hash(hash, bytes, 4);
    }
    return hash | 1; // 0 never names a path
}

static node *find_node(uint64_t key, bool create)
{
    for (uint32_t probe = 0; probe < NODE_PROBES; probe++) {
        node *slot = &nodes[(key + probe) & (NODE_SLOTS - 1)];
        if (slot->generation != generation) {
            if (!create)
                return NULL;
            memset(slot, 0, sizeof *slot);
            slot->generation = generation;
            slot->key = key;
            return slot;
        }
        if (slot->key == key)
            return slot;
    }
    if (create)
        sim_count.table_full = true;
    return NULL;
}

static node *lookup(const wchar_t *path)
{
    return find_node(path_key(path, wcslen(path)), false);
}

void sim_fs_reset(const sim_faults *new_faults)
{
    generation++;
    faults = *new_faults;
    open_node = NULL;
    memset(&sim_count, 0, sizeof sim_count);
}

void sim_add_directory(const wchar_t *path)
{
    node *slot = find_node(path_key(path, wcslen(path)), true);
    if (slot != NULL)
        slot->state.kind = SIM_DIRECTORY;
}

sim_file_state sim_lookup(const wchar_t *path)
{
    node *slot = lookup(path);
    if (slot == NULL) {
        sim_file_state none = {};
        return none;
    }
    return slot->state;
}

// Makes every missing directory above path; false when a file stands where
// one of them should be.
static bool make_directories_above(const wchar_t *path)
{
    size_t length = wcslen(path);
    for (size_t i = 1; i < length; i++) {
        if (path[i] != L'\\')
            continue;
        uint64_t key = path_key(path, i);
        node *above = find_node(key, false);
        if (above != NULL) {
            if (above->state.kind == SIM_FILE)
                return false;
            continue;
        }
        node *made = find_node(key, true);
        if (made == NULL)
            return false;
        made->state.kind = SIM_DIRECTORY;
        sim_count.directories_made++;
    }
    return true;
}

static bool sink_open(void *, const wchar_t *path)
{
    sim_count.open_calls++;
    if (sim_count.files_open != 0)
        sim_count.violation = "a second file opened while one is still open";
    if (faults.refuse_open == sim_count.open_calls) {
        sim_count.refusal = SIM_REFUSAL_INJECTED;
        return false;
    }
    node *existing = lookup(path);
    if (existing != NULL && existing->state.kind == SIM_DIRECTORY) {
        sim_count.refusal = SIM_IS_DIRECTORY;
        return false;
    }
    if (!make_directories_above(path)) {
        sim_count.refusal = sim_count.table_full ? SIM_NO_ROOM : SIM_UNDER_FILE;
        return false;
    }
    node *slot = existing != NULL ? existing : find_node(path_key(path, wcslen(path)), true);
    if (slot == NULL) {
        sim_count.refusal = SIM_NO_ROOM;
        return false;
    }
    if (slot->state.kind == SIM_NONE)
        sim_count.files_created++;
    // An existing file is truncated.
    slot->state.kind = SIM_FILE;
    slot->state.size = 0;
    slot->state.content_hash = sim_hash_start();
    slot->state.write_calls = 0;
    slot->state.largest_request = 0;
    slot->open = true;
    open_node = slot;
    touched_from = touched_to = NULL;
    sim_count.files_open++;
    sim_count.refusal = SIM_OPENED;
    return true;
}

static uint32_t sink_write(void *, const unsigned char *data, uint32_t count, uint32_t *written)
{
    sim_count.write_calls++;
    node *slot = open_node;
    if (slot == NULL || slot->generation != generation || !slot->open || written == NULL) {
        sim_count.violation = "a write without an open file";
        return SIM_ERROR_ACCESS_DENIED;
    }
    if (faults.fail_write == sim_count.write_calls)
        return SIM_ERROR_DISK_FULL;
    if (faults.empty_write == sim_count.write_calls)
        return SIM_ERROR_WRITE_FAULT;
    uint32_t stored = count;
    if (faults.partial_writes != 0 && stored > faults.partial_writes)
        stored = faults.partial_writes;
    // Reads every byte handed over, so the sanitizer sees an overread here;
    // once per byte, not once per call: the retries after a partial write
    // hand over the rest of the same range, and reading it again on every
    // call made a case of one-byte writes quadratic (minutes for 256 KiB).
    if (data < touched_from || data + count > touched_to) {
        volatile unsigned char touched = 0;
        for (uint32_t i = 0; i < count; i++)
            touched = (unsigned char)(touched ^ data[i]);
        touched_from = data;
        touched_to = data + count;
    }
    slot->state.content_hash = sim_hash(slot->state.content_hash, data, stored);
    slot->state.size += stored;
    slot->state.write_calls++;
    if (count > slot->state.largest_request)
        slot->state.largest_request = count;
    *written = stored;
    // A write that stored everything ends the piece: the next call hands over
    // new bytes, which are read in full again.
    if (stored == count)
        touched_from = touched_to = NULL;
    return 0;
}

static void sink_close(void *)
{
    node *slot = open_node;
    if (slot == NULL || slot->generation != generation || !slot->open) {
        sim_count.violation = "a close without an open file";
        return;
    }
    slot->open = false;
    open_node = NULL;
    sim_count.files_open--;
}

const payload_sink memory_sink = {NULL, sink_open, sink_write, sink_close};
