// The clean-up's removal attempts, with the system calls of the removal
// answered through the launcher's system-call table: which failures lead to
// another attempt after a pause, how many attempts and pauses there are, and
// that a removal which succeeds ends them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/cleanup.h"
#include "paths/text.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

// A file's deletion (its handle marked for deletion) fails with `error` for
// its first `failures` calls, then does what the system does; Sleep only
// counts.
DWORD delete_error;
int delete_failures;
int delete_calls;
std::vector<DWORD> pauses;

BOOL WINAPI failing_file_deletion(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS which, LPVOID information, DWORD size)
{
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (which == FileDispositionInfo && GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
        !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        delete_calls++;
        if (delete_calls <= delete_failures) {
            SetLastError(delete_error);
            return FALSE;
        }
    }
    return system_call_defaults.SetFileInformationByHandle(handle, which, information, size);
}

void WINAPI counted_sleep(DWORD milliseconds)
{
    pauses.push_back(milliseconds);
}

class cleanup_test : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        delete_calls = 0;
        pauses.clear();
        system_calls.SetFileInformationByHandle = failing_file_deletion;
        system_calls.Sleep = counted_sleep;
    }
    void TearDown() override
    {
        system_calls = system_call_defaults;
        scratch_test::TearDown();
    }

    // A run record for a target directory with one file in it.
    run_state run_with_folder(bool enabled)
    {
        make_directory(L"target");
        make_file(L"target\\file.txt", "content");
        run_state run = {};
        append_wide(run.target_directory, path(L"target").c_str(), ARRAY_UNITS(run.target_directory));
        run.cleanup_enabled = enabled ? 1 : 0;
        return run;
    }
};

} // namespace

TEST_F(cleanup_test, retries_only_while_the_failure_can_pass)
{
    const struct {
        const char *label;
        DWORD error;
        int failures;
        int expected_attempts;
        size_t expected_pauses; // of 100 ms, after every failed attempt, the last one included
        bool removed;
    } cases[] = {
        {"held open by another process", ERROR_SHARING_VIOLATION, 1000, 20, 20, false},
        {"locked", ERROR_LOCK_VIOLATION, 1000, 20, 20, false},
        {"access denied (a read-only file, a mapped image)", ERROR_ACCESS_DENIED, 1000, 20, 20, false},
        {"held for three attempts, then let go", ERROR_SHARING_VIOLATION, 3, 4, 3, true},
        {"a name the system refuses", ERROR_INVALID_NAME, 1000, 1, 0, false},
        {"a device that cannot delete", ERROR_NOT_SUPPORTED, 1000, 1, 0, false},
        {"a medium that is write-protected", ERROR_WRITE_PROTECT, 1000, 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        run_state run = run_with_folder(true);
        delete_error = c.error;
        delete_failures = c.failures;
        delete_calls = 0;
        pauses.clear();
        cleanup_run(&run);
        EXPECT_EQ(delete_calls, c.expected_attempts);
        EXPECT_EQ(pauses, std::vector<DWORD>(c.expected_pauses, 100u));
        EXPECT_EQ(path_exists(path(L"target")), !c.removed);
        remove_test_tree(path(L"target"));
    }
}

TEST_F(cleanup_test, missing_or_disabled_target_costs_one_look_or_none)
{
    delete_failures = 0;
    run_state gone = {};
    append_wide(gone.target_directory, path(L"never made").c_str(), ARRAY_UNITS(gone.target_directory));
    gone.cleanup_enabled = 1;
    cleanup_run(&gone);
    EXPECT_TRUE(pauses.empty()) << "a missing target counts as removed at the first attempt";

    run_state disabled = run_with_folder(false);
    cleanup_run(&disabled);
    EXPECT_EQ(delete_calls, 0);
    EXPECT_TRUE(path_exists(path(L"target\\file.txt"))) << "a directory not the run's own is never touched";
}

// A folder that is not empty because one of its entries failed for good is
// not worth another attempt, though its own removal reports "not empty".
TEST_F(cleanup_test, folder_left_full_by_a_lasting_failure_is_not_retried)
{
    run_state run = run_with_folder(true);
    delete_error = ERROR_INVALID_NAME;
    delete_failures = 1000;
    bool worth_retrying = true;
    EXPECT_FALSE(remove_tree(run.target_directory, &worth_retrying));
    EXPECT_FALSE(worth_retrying);

    delete_error = ERROR_SHARING_VIOLATION;
    worth_retrying = false;
    EXPECT_FALSE(remove_tree(run.target_directory, &worth_retrying));
    EXPECT_TRUE(worth_retrying);
}
