// The sweep at a parent's start: run folders that earlier runs left behind
// (killed, cut off by a power loss or a log-off, or unable to finish their
// clean-up) are removed from the folder in which this run makes its own.
// Only folders proven by run_claim.h are touched; the work is bounded.
#pragma once

#include <stdint.h>

#include "launcher/run_claim.h"

// Names of the pattern's literal beginning read from the folder per start.
// A name costs about a microsecond from a batched listing (five under Wine),
// so that the listing stays within a few milliseconds (20 under Wine). A
// folder with more names of that beginning is only ever swept in the first
// ones of its listing.
#define SWEEP_MAX_NAMES 4096
// Folders of the run folders' shape examined per start. Each costs a claim,
// an owner query and a marker read, five system calls (0.4 ms under Wine); a
// healthy folder holds at most a few left-behind runs, and a crowded one is
// worked through over several starts, a random sample each time.
#define SWEEP_MAX_CANDIDATES 32
// Time after which no further folder is begun, in milliseconds: a small part
// of a start, which spends more than that unpacking. A folder whose removal
// has begun is finished, so that a fixed target folder is never left half
// removed and in the way of the run.
#define SWEEP_BUDGET_MS 50
// More varying keys than this in a name pattern and the sweep matches
// nothing: every key may take several lengths, and a match tries them all.
#define SWEEP_MAX_PATTERN_KEYS 8

struct sweep_limits {
    uint32_t max_names;      // names read from the folder
    uint32_t max_candidates; // at most SWEEP_MAX_CANDIDATES
    uint32_t budget_ms;
    uint64_t seed; // chooses the sample when there are more candidates; 0: the clock
};

// The limits above, with a seed from the clock.
void default_sweep_limits(sweep_limits *limits);

// What one sweep saw and did.
struct sweep_report {
    uint32_t names_read;
    uint32_t candidates; // names of the pattern's shape that are plain folders
    uint32_t examined;   // candidates claimed or refused a claim
    uint32_t removed;
    uint32_t live;        // held: a live run, or a process inside the folder
    uint32_t unproven;    // another owner, no marker, or someone else's marker
    uint32_t links;       // the pattern's shape, but a link or reparse point
    uint32_t not_removed; // proven, but something in it could not be removed
    bool limit_reached;   // names, candidates or time ran out
};

// Whether `name` has the shape of `pattern`, the last component of a target
// spec in which every key but the varying ones has been replaced by its
// value. {PID} stands for 1 to 10 decimal digits, {TIME_US} for 6, {TIME} for
// 1 to 20, {RANDOM} for 11 characters of the run token's alphabet,
// {CACHE_ID} for 16 of them (a cached folder's name; keys in any case); every other unit must be equal. *pid receives the value of a
// {PID} and *has_pid whether there was one.
bool run_name_matches(const wchar_t *name, const wchar_t *pattern, uint32_t *pid, bool *has_pid);

// Removes from `folder` the run folders whose names match `pattern` and
// that run_claim.h proves to be left behind by runs of `identity`, each
// through `remover` (which must remove a tree without following links).
// Touches nothing else: no lookalike, no link, no folder of a live run.
// Reports what it saw in *report.
void sweep_stale_runs(const wchar_t *folder, const wchar_t *pattern, const run_identity *identity,
                      const sweep_limits *limits, tree_remover remover, sweep_report *report);
