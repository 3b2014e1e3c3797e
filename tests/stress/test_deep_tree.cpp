// Deep trees on a thread with a small stack, which no recursion that keeps a
// path buffer per level fits into: create_parent_directories makes every
// missing level above one file, in the order read from the system-call
// wrapper of CreateDirectoryW, and remove_tree and the console handler's
// clean-up take such trees away again.
//
// The launcher's buffers allow about two thousand levels. Under Wine every
// call on a path of depth d costs host lookups of all d components, and
// more when its parent is missing, so two thousand levels take minutes to
// make and to remove. The everyday run uses 400 levels, already more than a
// recursion of one kilobyte a level fits into the stack; with
// MERVAX_RELIABILITY_FULL set the trees go as deep as the platform lets them,
// which takes longer than ctest gives a test: start the program itself.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include "launcher/cleanup.h"
#include "launcher/run_state.h"
#include "paths/text.h"
#include "payload/directories.h"
#include "tests/stress/call_watch.h"
#include "tests/stress/stress_support.h"

namespace {

// Longest directory path the launcher's buffers take below it: a file name
// of one unit, its backslash and the terminator must still fit into 4096
// units (create_parent_directories), and so must the removal's "\*" pattern.
const size_t deepest_directory_units = 4096 - 3;
// Smaller than 400 levels of a one-kilobyte frame; a 4096-unit path is 8 KiB.
const size_t small_stack_bytes = 256 * 1024;
const size_t everyday_levels = 400;

// Makes root\x\x\... with the test's own calls, `levels` deep or as deep as
// the platform allows up to the launcher's limit; returns the deepest path.
std::wstring make_tree(const std::wstring &root, size_t levels)
{
    std::wstring path = root;
    CreateDirectoryW(path.c_str(), NULL);
    for (size_t level = 1; level < levels && path.size() + 2 <= deepest_directory_units; level++) {
        std::wstring deeper = path + L"\\x";
        if (!CreateDirectoryW(deeper.c_str(), NULL))
            break;
        path = deeper;
    }
    return path;
}

size_t levels_of(const std::wstring &deepest, const std::wstring &top)
{
    return (deepest.size() - top.size()) / 2 + 1;
}

TEST(DeepTree, MadeDeepestFirstAndRemovedOnASmallStack)
{
    scratch_folder scratch;
    // p: made by the test, as deep as asked or as the platform goes (under
    // Wine every path also becomes a host path below the prefix, which the
    // host caps at 4096 bytes).
    const std::wstring top_p = scratch.path() + L"\\p";
    bool full = GetEnvironmentVariableW(L"MERVAX_RELIABILITY_FULL", NULL, 0) > 0;
    std::wstring deepest_p = make_tree(top_p, full ? SIZE_MAX : everyday_levels);
    const size_t deepest_levels = levels_of(deepest_p, top_p);
    printf("trees of %zu levels, %zu units deep (the launcher's buffers allow %zu levels here)\n", deepest_levels,
           deepest_p.size(), levels_of(std::wstring(deepest_directory_units, L'x'), top_p));
    if (full)
        EXPECT_GT(deepest_levels, 1900u) << "the platform refuses a tree of two thousand levels";
    else
        ASSERT_EQ(deepest_levels, everyday_levels);

    // c: made by the launcher for one file, every level missing; one level
    // less than p, so that the file fits where the platform stops.
    const size_t levels = full ? deepest_levels - 1 : everyday_levels;
    const std::wstring top = scratch.path() + L"\\c";
    std::wstring deepest = top;
    for (size_t level = 1; level < levels; level++)
        deepest += L"\\x";
    // The profile folder is the list's first entry from the first lookup on.
    const size_t known_before = created_directories_count == 0 ? 1 : (size_t)created_directories_count;
    record_directory_calls(top);
    run_on_thread(small_stack_bytes, [&] { create_parent_directories((deepest + L"\\f").c_str()); });
    std::vector<directory_call> calls = recorded_directory_calls();
    stop_recording_directory_calls();

    // Deepest first, up to the first level whose parent exists, then every
    // level once more on the way down.
    ASSERT_EQ(calls.size(), 2 * levels - 1);
    for (size_t i = 0; i < calls.size(); i++) {
        size_t level = i < levels ? levels - i : i - levels + 2;
        SCOPED_TRACE("creation " + std::to_string(i) + ", level " + std::to_string(level));
        ASSERT_EQ(calls[i].length, top.size() + 2 * (level - 1));
        if (i < levels - 1) {
            ASSERT_FALSE(calls[i].made);
            ASSERT_EQ(calls[i].error, (DWORD)ERROR_PATH_NOT_FOUND);
        } else {
            ASSERT_TRUE(calls[i].made) << "error " << calls[i].error;
        }
    }
    ASSERT_TRUE(path_exists(deepest));

    // A second file in the deepest folder costs no creation when the list of
    // known folders (1024 entries) remembers it, and one that finds it
    // existing when the list was full before it.
    write_file(deepest + L"\\f", "bottom");
    bool remembered = false;
    for (int i = 0; i < created_directories_count; i++)
        remembered = remembered || deepest == created_directories[i];
    record_directory_calls(top);
    create_parent_directories((deepest + L"\\g").c_str());
    calls = recorded_directory_calls();
    stop_recording_directory_calls();
    EXPECT_EQ(remembered, known_before + levels <= CREATED_DIRECTORIES_MAX) << "the list keeps what it has room for";
    ASSERT_EQ(calls.size(), remembered ? 0u : 1u);
    if (!remembered) {
        EXPECT_FALSE(calls[0].made);
        EXPECT_EQ(calls[0].error, (DWORD)ERROR_ALREADY_EXISTS);
    }

    // Removal: remove_tree itself for p, the console handler's clean-up for c.
    bool removed = false;
    run_on_thread(small_stack_bytes, [&] { removed = remove_tree(top_p.c_str(), NULL); });
    EXPECT_TRUE(removed);
    EXPECT_FALSE(path_exists(top_p));

    shared_run.target_directory[0] = 0;
    append_wide(shared_run.target_directory, top.c_str(), ARRAY_UNITS(shared_run.target_directory));
    shared_run.cleanup_enabled = 1;
    run_on_thread(small_stack_bytes, [] { interrupt_run(&shared_run); });
    shared_run.cleanup_enabled = 0;
    shared_run.interrupted = 0;
    EXPECT_FALSE(path_exists(top)) << "the tree with its file stays";
}

} // namespace
