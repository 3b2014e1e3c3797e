// The start-up sweep: one bounded listing of the folder, a random sample of
// the names that have a run folder's shape, and for each sampled folder the
// claim, the proof and the removal of run_claim.cpp.
#include "launcher/stale_runs.h"

#include <wchar.h>

#include "platform/system_calls.h"

struct name_key {
    const wchar_t *text; // as written in a spec, upper case
    size_t text_units;
    unsigned min_units, max_units;
    bool token; // the run token's alphabet instead of decimal digits
    bool is_pid;
};

static const name_key name_keys[] = {
    {L"{PID}", 5, 1, 10, false, true},
    {L"{TIME_US}", 9, 6, 6, false, false},
    {L"{TIME}", 6, 1, 20, false, false},
    {L"{RANDOM}", 8, 11, 11, true, false},
    // A cached folder's name: its build's identifier, 16 hex digits (the
    // run token's alphabet holds them; the proof tells the rest apart).
    {L"{CACHE_ID}", 10, 16, 16, true, false},
};

static wchar_t ascii_upper(wchar_t unit)
{
    return unit >= L'a' && unit <= L'z' ? (wchar_t)(unit - (L'a' - L'A')) : unit;
}

// The varying key that starts at pattern, or NULL.
static const name_key *key_at(const wchar_t *pattern)
{
    for (const name_key &key : name_keys) {
        size_t i = 0;
        while (i < key.text_units && ascii_upper(pattern[i]) == key.text[i])
            i++;
        if (i == key.text_units)
            return &key;
    }
    return NULL;
}

static bool fits_key(const name_key *key, wchar_t unit)
{
    if (unit >= L'0' && unit <= L'9')
        return true;
    return key->token &&
           ((unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') || unit == L'-' || unit == L'_');
}

// Backtracking match: a key may take any of its lengths, so that two keys
// side by side still split their digits every way.
static bool match_from(const wchar_t *name, const wchar_t *pattern, uint32_t *pid, bool *has_pid)
{
    for (;;) {
        const name_key *key = key_at(pattern);
        if (key == NULL) {
            if (*pattern == 0)
                return *name == 0;
            if (*name != *pattern)
                return false;
            name++;
            pattern++;
            continue;
        }
        unsigned available = 0;
        while (available < key->max_units && name[available] != 0 && fits_key(key, name[available]))
            available++;
        for (unsigned units = key->min_units; units <= available; units++) {
            if (!match_from(name + units, pattern + key->text_units, pid, has_pid))
                continue;
            if (key->is_pid) {
                uint64_t value = 0;
                for (unsigned i = 0; i < units; i++)
                    value = value * 10 + (uint64_t)(name[i] - L'0');
                // A process id is 32 bits; more digits name no process.
                if (value > 0xFFFFFFFFu)
                    return false;
                *pid = (uint32_t)value;
                *has_pid = true;
            }
            return true;
        }
        return false;
    }
}

bool run_name_matches(const wchar_t *name, const wchar_t *pattern, uint32_t *pid, bool *has_pid)
{
    *pid = 0;
    *has_pid = false;
    unsigned keys = 0;
    for (const wchar_t *p = pattern; *p != 0; p++) {
        // One component only: the sweep looks into one folder.
        if (*p == L'\\' || *p == L'/')
            return false;
        if (key_at(p) != NULL)
            keys++;
    }
    if (pattern[0] == 0 || keys > SWEEP_MAX_PATTERN_KEYS)
        return false;
    return match_from(name, pattern, pid, has_pid);
}

void default_sweep_limits(sweep_limits *limits)
{
    limits->max_names = SWEEP_MAX_NAMES;
    limits->max_candidates = SWEEP_MAX_CANDIDATES;
    limits->budget_ms = SWEEP_BUDGET_MS;
    limits->seed = 0;
}

// The listing's pattern: the pattern's literal text up to its first key and
// an asterisk, so that the file system leaves out what cannot match. A unit
// that FindFirstFileW reads as a wildcard (none can be in a name) gives up
// the filter.
static bool listing_pattern(const wchar_t *folder, const wchar_t *pattern, wchar_t *out, size_t capacity)
{
    wchar_t prefix[MAX_PATH + 1];
    size_t units = 0;
    for (const wchar_t *p = pattern; *p != 0 && key_at(p) == NULL && units < MAX_PATH - 1; p++) {
        if (*p == L'*' || *p == L'?' || *p == L'<' || *p == L'>' || *p == L'"') {
            units = 0;
            break;
        }
        prefix[units++] = *p;
    }
    prefix[units++] = L'*';
    prefix[units] = 0;
    return join_run_path(out, capacity, folder, prefix);
}

// xorshift64*: only spreads the sample over the starts; nothing depends on
// it being unpredictable.
static uint64_t next_random(uint64_t *state)
{
    *state ^= *state >> 12;
    *state ^= *state << 25;
    *state ^= *state >> 27;
    return *state * 0x2545F4914F6CDD1Dull;
}

struct sampled_name {
    wchar_t name[MAX_PATH];
    uint32_t pid;
    bool has_pid;
};

void sweep_stale_runs(const wchar_t *folder, const wchar_t *pattern, const run_identity *identity,
                      const sweep_limits *limits, tree_remover remover, sweep_report *report)
{
    *report = sweep_report{};
    ULONGLONG started = GetTickCount64();
    uint32_t capacity = limits->max_candidates < SWEEP_MAX_CANDIDATES ? limits->max_candidates : SWEEP_MAX_CANDIDATES;
    uint64_t state = limits->seed;
    if (state == 0) {
        LARGE_INTEGER counter = {};
        QueryPerformanceCounter(&counter);
        state = (uint64_t)counter.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 32);
    }
    // A xorshift state of 0 would stay 0.
    if (state == 0)
        state = 1;

    wchar_t search_pattern[PAYLOAD_FULL_PATH_MAX_UNITS];
    if (!listing_pattern(folder, pattern, search_pattern, PAYLOAD_FULL_PATH_MAX_UNITS))
        return;

    // Reservoir sampling: every candidate of the listing has the same chance
    // to be among the examined ones, so that lookalikes that never go away
    // cannot hide the folders behind them in the listing's order.
    sampled_name sample[SWEEP_MAX_CANDIDATES];
    uint32_t sampled = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(search_pattern, FindExInfoBasic, &found, FindExSearchNameMatch, NULL,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (report->names_read >= limits->max_names || GetTickCount64() - started >= limits->budget_ms) {
            report->limit_reached = true;
            break;
        }
        report->names_read++;
        uint32_t pid = 0;
        bool has_pid = false;
        if (!run_name_matches(found.cFileName, pattern, &pid, &has_pid))
            continue;
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            report->links++;
            continue;
        }
        uint32_t slot = report->candidates;
        if (slot >= capacity)
            slot = (uint32_t)(next_random(&state) % ((uint64_t)report->candidates + 1));
        report->candidates++;
        if (slot < capacity) {
            // cFileName holds at most MAX_PATH units with its terminator.
            wmemcpy(sample[slot].name, found.cFileName, MAX_PATH);
            sample[slot].name[MAX_PATH - 1] = 0;
            sample[slot].pid = pid;
            sample[slot].has_pid = has_pid;
            if (slot == sampled)
                sampled++;
        }
    } while (system_calls.FindNextFileW(search, &found));
    system_calls.FindClose(search);
    if (report->candidates > sampled)
        report->limit_reached = true;

    // A random first one, so that a budget that runs out before the sample
    // does leaves different folders unexamined at each start.
    uint32_t first = sampled == 0 ? 0 : (uint32_t)(next_random(&state) % sampled);
    wchar_t path[PAYLOAD_FULL_PATH_MAX_UNITS];
    for (uint32_t k = 0; k < sampled; k++) {
        if (GetTickCount64() - started >= limits->budget_ms) {
            report->limit_reached = true;
            break;
        }
        uint32_t i = (first + k) % sampled;
        if (!join_run_path(path, PAYLOAD_FULL_PATH_MAX_UNITS, folder, sample[i].name))
            continue;
        report->examined++;
        DWORD error = ERROR_SUCCESS;
        HANDLE claim = claim_run_folder(path, &error);
        if (claim == INVALID_HANDLE_VALUE) {
            if (error == ERROR_SHARING_VIOLATION)
                report->live++;
            else if (error == ERROR_DIRECTORY)
                report->links++;
            else
                report->unproven++;
            continue;
        }
        if (!is_proven_run_folder(claim, path, identity, sample[i].has_pid, sample[i].pid)) {
            system_calls.CloseHandle(claim);
            report->unproven++;
            continue;
        }
        if (remove_claimed_run_folder(path, claim, remover, NULL))
            report->removed++;
        else
            report->not_removed++;
    }
}
