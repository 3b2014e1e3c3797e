// The parent's own steps around its folder and its child, with the moments
// that a console event or a failing call can meet opened on purpose through
// the launcher's system-call table: an event right after the folder is made,
// while an entry is written, between the child's start and the hand-over of
// its handle; a failing DuplicateHandle, a refused job, and every failure
// form once the folder is the run's. What is on disk when the handler
// returns is what the run leaves, since the system ends the process then.
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/failure.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/run_folder.h"
#include "paths/text.h"
#include "payload/file_sink.h"
#include "platform/system_calls.h"
#include "tests/runs/runs_support.h"
#include "tests/unit/failure_text.h"
#include "tests/unit/payload_builder.h"

namespace {

// Generous for a loaded machine: a child's start under Wine, a handler that
// waits for the main thread to stop.
const DWORD deadline_ms = 60000;

// ---- A console event, as the system delivers one ---------------------------

HANDLE handler_thread;
uint32_t handler_code;

// The handler's work for the event; what the process would end with is
// kept, since the process must live on for the test.
DWORD WINAPI deliver_event(void *)
{
    handler_code = interrupt_run(&shared_run);
    return 0;
}

// The handler on a thread of its own; returns once it has begun the clean-up,
// so that the main thread goes on after the event in every run of the test.
void interrupt_now(void)
{
    handler_code = 0;
    handler_thread = CreateThread(NULL, 0, deliver_event, NULL, 0, NULL);
    ULONGLONG deadline = GetTickCount64() + deadline_ms;
    while (!run_flag_set(&shared_run.interrupted) && GetTickCount64() < deadline)
        Sleep(1);
}

// True when the handler's work ended in time, with the status of an
// interrupted run: no child of these runs ever ran.
bool handler_returned(void)
{
    if (handler_thread == NULL)
        return false;
    bool ended = WaitForSingleObject(handler_thread, deadline_ms) == WAIT_OBJECT_0;
    CloseHandle(handler_thread);
    handler_thread = NULL;
    return ended && handler_code == TERMINATED_CHILD_STATUS;
}

// This program, which the runs start as their child.
const wchar_t *self_path(void)
{
    static wchar_t self[MAX_PATH + 1];
    if (self[0] == 0)
        GetModuleFileNameW(NULL, self, MAX_PATH + 1);
    return self;
}

// ---- Seams -------------------------------------------------------------------

std::wstring watched_target;
int sink_opens, sink_writes, writes_after_event;
bool interrupt_after_create, interrupt_after_first_piece, interrupt_after_start;
HANDLE started_child; // a handle of the test's own on the child
DWORD started_flags;
// The job binding: the job the attribute list names, the job and the number
// of AssignProcessToJobObject calls, whether the child was in its job when
// CreateProcessW returned and when it was resumed; and the faults.
HANDLE listed_job, assigned_job;
int assign_calls;
bool in_job_at_creation, in_job_at_resume;
DWORD attribute_error;     // UpdateProcThreadAttribute fails with it (0: the system's)
bool refuse_listed_start;  // CreateProcessW fails a start with an attribute list

HANDLE WINAPI create_held_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    HANDLE made = system_call_defaults.create_held_directory(path, attributes);
    if (made != INVALID_HANDLE_VALUE && interrupt_after_create && watched_target == path)
        interrupt_now();
    return made;
}

HANDLE sink_file; // the entry's file last opened, which the writes counted go to

// Counts the entries' opens and writes: the launcher also opens the run
// folder (its claim) and writes its marker through the table.
HANDLE WINAPI create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD how,
                          DWORD flags, HANDLE model)
{
    HANDLE file = system_call_defaults.CreateFileW(path, access, share, attributes, how, flags, model);
    const std::wstring inside = watched_target + L"\\";
    if ((access & GENERIC_WRITE) != 0 && inside + RUN_MARKER_NAME != path &&
        std::wstring(path).compare(0, inside.size(), inside) == 0) {
        sink_opens++;
        sink_file = file;
    }
    return file;
}

// The entries' files below the run folder's hold, which only the sink
// makes this way.
HANDLE WINAPI create_file_below(HANDLE directory, LPCWSTR name, size_t units)
{
    HANDLE file = system_call_defaults.create_file_below(directory, name, units);
    sink_opens++;
    sink_file = file;
    return file;
}

BOOL WINAPI write_file(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (file != sink_file)
        return system_call_defaults.WriteFile(file, bytes, count, written, overlapped);
    sink_writes++;
    if (run_flag_set(&shared_run.interrupted))
        writes_after_event++;
    BOOL done = system_call_defaults.WriteFile(file, bytes, count, written, overlapped);
    // The second write is the first piece of pieces.bin.
    if (interrupt_after_first_piece && sink_writes == 2)
        interrupt_now();
    return done;
}

// Whether the test's child is in `job` now.
bool child_in(HANDLE job)
{
    BOOL in_job = FALSE;
    return job != NULL && started_child != NULL && IsProcessInJob(started_child, job, &in_job) && in_job;
}

BOOL WINAPI create_process(LPCWSTR image, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                           LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags, LPVOID environment,
                           LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information)
{
    started_flags = flags;
    if (refuse_listed_start && (flags & EXTENDED_STARTUPINFO_PRESENT) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    BOOL started = system_call_defaults.CreateProcessW(image, command_line, process_attributes, thread_attributes,
                                                       inherit, flags, environment, directory, startup, information);
    if (started)
        DuplicateHandle(GetCurrentProcess(), information->hProcess, GetCurrentProcess(), &started_child, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    if (started)
        in_job_at_creation = child_in(listed_job);
    if (started && interrupt_after_start)
        interrupt_now();
    return started;
}

DWORD duplicate_error;
bool fail_only_copies_into_others; // and make the launcher's own copies

BOOL WINAPI failing_duplicate(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                              DWORD access, BOOL inherit, DWORD options)
{
    if (fail_only_copies_into_others && target_process == GetCurrentProcess())
        return system_call_defaults.DuplicateHandle(source_process, source, target_process, target, access, inherit,
                                                    options);
    SetLastError(duplicate_error);
    return FALSE;
}

BOOL WINAPI refused_binding(HANDLE, HANDLE)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

BOOL WINAPI refused_attribute(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

// The system refuses the child a job both ways: at creation and after.
void refuse_binding(void)
{
    system_calls.UpdateProcThreadAttribute = refused_attribute;
    system_calls.AssignProcessToJobObject = refused_binding;
}

BOOL WINAPI recording_attribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                                SIZE_T size, PVOID previous, PSIZE_T returned)
{
    if (attribute == PROC_THREAD_ATTRIBUTE_JOB_LIST && size == sizeof(HANDLE))
        listed_job = *(HANDLE *)value;
    if (attribute_error != 0) {
        SetLastError(attribute_error);
        return FALSE;
    }
    return system_call_defaults.UpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned);
}

BOOL WINAPI recording_binding(HANDLE job, HANDLE process)
{
    assign_calls++;
    assigned_job = job;
    return system_call_defaults.AssignProcessToJobObject(job, process);
}

DWORD WINAPI recording_resume(HANDLE thread)
{
    in_job_at_resume = child_in(assigned_job != NULL ? assigned_job : listed_job);
    return system_call_defaults.ResumeThread(thread);
}

// ---- The run --------------------------------------------------------------------

const payload_builder::bytes &two_entry_block(void)
{
    using namespace payload_builder;
    // app.dll, then an entry of four write pieces below a folder.
    static const std::string content = pattern_bytes(5 + 4 * 32768);
    static const bytes block = payload_builder::block(
        joined({record(0, 5, u"app.dll"), record(PAYLOAD_FLAG_LAST_ENTRY, 4 * 32768, u"data\\pieces.bin")}),
        [] {
            std::string frame = zstd_raw_frame(content, true);
            return bytes(frame.begin(), frame.end());
        }());
    return block;
}

class RunWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        shared_run = run_state{};
        // A name of its own each time: the launcher remembers the folders
        // it made in this process.
        static int runs;
        watched_target = scratch.path() + L"\\run-" + std::to_wstring(++runs);
        append_wide(shared_run.target_directory, watched_target.c_str(), ARRAY_UNITS(shared_run.target_directory));
        sink_opens = sink_writes = writes_after_event = 0;
        sink_file = NULL;
        interrupt_after_create = interrupt_after_first_piece = interrupt_after_start = false;
        started_child = NULL;
        started_flags = 0;
        listed_job = assigned_job = NULL;
        assign_calls = 0;
        in_job_at_creation = in_job_at_resume = false;
        attribute_error = 0;
        refuse_listed_start = false;
        system_calls.create_held_directory = create_held_directory;
        system_calls.CreateFileW = create_file;
        system_calls.create_file_below = create_file_below;
        system_calls.WriteFile = write_file;
        system_calls.CreateProcessW = create_process;
    }
    void TearDown() override
    {
        system_calls = system_call_defaults;
        set_failure_cleanup(NULL);
        SetEnvironmentVariableW(RUNS_CHILD_VARIABLE, NULL);
        if (started_child != NULL) {
            TerminateProcess(started_child, 1);
            CloseHandle(started_child);
        }
        cleanup_run(&shared_run);
        shared_run = run_state{};
    }

    void unpack(void)
    {
        payload_index index;
        open_payload(two_entry_block().data(), two_entry_block().size(), &index);
        unpack_into_run_folder(&shared_run, &index);
    }

    scratch_folder scratch;
};

} // namespace

TEST_F(RunWindows, EventRightAfterTheFolderIsMadeLeavesNothing)
{
    interrupt_after_create = true;
    unpack();
    ASSERT_TRUE(handler_returned());
    EXPECT_FALSE(path_exists(watched_target)) << "the folder outlived the handler";
    EXPECT_EQ(sink_opens, 0) << "an entry was begun after the event";
}

TEST_F(RunWindows, EventBeforeTheFolderMakesNone)
{
    interrupt_now();
    unpack();
    ASSERT_TRUE(handler_returned());
    EXPECT_FALSE(path_exists(watched_target));
    EXPECT_EQ(sink_opens, 0);
}

TEST_F(RunWindows, EventWhileAnEntryIsWrittenStopsItBetweenPieces)
{
    // After the first of the four pieces of pieces.bin.
    interrupt_after_first_piece = true;
    unpack();
    ASSERT_TRUE(handler_returned());
    EXPECT_EQ(writes_after_event, 0) << "pieces were written after the event";
    EXPECT_EQ(sink_opens, 2);
    EXPECT_FALSE(path_exists(watched_target)) << "the folder outlived the handler";
}

TEST_F(RunWindows, UninterruptedFolderHoldsTheEntriesAndTheMarker)
{
    unpack();
    EXPECT_EQ(sink_writes, 5);
    EXPECT_TRUE(path_exists(watched_target + L"\\data\\pieces.bin"));
    EXPECT_TRUE(path_exists(watched_target + L"\\" RUN_MARKER_NAME));
    EXPECT_TRUE(run_flag_set(&shared_run.cleanup_enabled));
    EXPECT_NE(__atomic_load_n(&shared_run.folder_hold, __ATOMIC_SEQ_CST), (HANDLE)NULL);
    cleanup_run(&shared_run);
    EXPECT_FALSE(path_exists(watched_target));
}

// What each deletion through a handle deleted, by its final path.
std::vector<std::wstring> deleted_paths;

BOOL WINAPI recording_deletion(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS which, LPVOID information, DWORD size)
{
    BOOL done = system_call_defaults.SetFileInformationByHandle(handle, which, information, size);
    DWORD error = GetLastError();
    wchar_t final_path[MAX_PATH * 4];
    if (done && which == FileDispositionInfo &&
        GetFinalPathNameByHandleW(handle, final_path, MAX_PATH * 4, VOLUME_NAME_DOS) != 0)
        deleted_paths.push_back(final_path);
    SetLastError(error);
    return done;
}

// The clean-up removes the files the walk wrote by the payload's list, in
// its order, before it walks the folder for what the application added;
// the marker goes last, then the folder.
TEST_F(RunWindows, CleanupRemovesThePayloadByItsListThenWhatTheApplicationAdded)
{
    unpack();
    // Names on either side of the payload's in any listing order, so that
    // only a removal by the list takes the payload's files first.
    for (const wchar_t *added : {L"\\aaa.txt", L"\\zzz.txt", L"\\data\\aaa.txt", L"\\data\\zzz.txt"})
        write_file(watched_target + added, "added");
    HANDLE target = CreateFileW(watched_target.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                FILE_SHARE_DELETE, NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    ASSERT_NE(target, INVALID_HANDLE_VALUE);
    wchar_t final_target[MAX_PATH * 4];
    ASSERT_NE(GetFinalPathNameByHandleW(target, final_target, MAX_PATH * 4, VOLUME_NAME_DOS), 0u);
    CloseHandle(target);

    deleted_paths.clear();
    system_calls.SetFileInformationByHandle = recording_deletion;
    cleanup_run(&shared_run);
    system_calls.SetFileInformationByHandle = system_call_defaults.SetFileInformationByHandle;
    EXPECT_FALSE(path_exists(watched_target));

    const std::wstring root = final_target;
    std::vector<std::wstring> names;
    for (const std::wstring &path : deleted_paths)
        names.push_back(path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : L"elsewhere: " + path);
    std::string seen;
    for (const std::wstring &name : names)
        seen += narrow(name) + " ";
    ASSERT_EQ(names.size(), 9u) << seen;
    EXPECT_EQ(names[0], L"\\app.dll") << seen;
    EXPECT_EQ(names[1], L"\\data\\pieces.bin") << seen;
    std::vector<std::wstring> walked(names.begin() + 2, names.begin() + 7);
    auto at = [&](const wchar_t *name) { return std::find(walked.begin(), walked.end(), name) - walked.begin(); };
    for (const wchar_t *added : {L"\\aaa.txt", L"\\zzz.txt", L"\\data\\aaa.txt", L"\\data\\zzz.txt"})
        EXPECT_LT(at(added), 5) << narrow(added) << " was not the walk's: " << seen;
    EXPECT_LT(at(L"\\data\\aaa.txt"), at(L"\\data")) << seen;
    EXPECT_LT(at(L"\\data\\zzz.txt"), at(L"\\data")) << seen;
    EXPECT_EQ(names[7], L"\\" RUN_MARKER_NAME) << seen;
    EXPECT_EQ(names[8], L"") << "the folder itself goes last; " << seen;
}

TEST_F(RunWindows, EventBetweenTheChildsStartAndItsHandOverEndsTheChildUnrun)
{
    unpack();
    ASSERT_TRUE(path_exists(watched_target));
    std::wstring ran = scratch.path() + L"\\child-ran";
    SetEnvironmentVariableW(RUNS_CHILD_VARIABLE, (L"touch " + ran).c_str());
    interrupt_after_start = true;
    EXPECT_EQ(launch_child(&shared_run, self_path(), NULL), TERMINATED_CHILD_STATUS);
    cleanup_run(&shared_run);
    ASSERT_TRUE(handler_returned());
    EXPECT_NE(started_flags & CREATE_SUSPENDED, 0u) << "the child was not started suspended";
    ASSERT_NE(started_child, (HANDLE)NULL);
    ASSERT_EQ(WaitForSingleObject(started_child, deadline_ms), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(started_child, &code);
    EXPECT_EQ(code, TERMINATED_CHILD_STATUS);
    EXPECT_FALSE(path_exists(ran)) << "the child ran";
    EXPECT_FALSE(path_exists(watched_target));
    EXPECT_EQ(__atomic_load_n(&shared_run.child_process, __ATOMIC_SEQ_CST), (HANDLE)NULL);
}

// The parent's hold is closed while the child runs: a sweeper can then claim
// the folder unless the child holds it too, which it does when it runs
// outside the job (and so might outlive the parent).
TEST_F(RunWindows, ChildOutsideAJobHoldsTheFolderItself)
{
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "binding refused" : "bound");
        TearDown();
        SetUp();
        unpack();
        if (refused)
            refuse_binding();
        // The child runs until the checker has tried its claim.
        struct check {
            DWORD claim_error;
            std::wstring done;
        } checked = {ERROR_SUCCESS, scratch.path() + (refused ? L"\\checked-refused" : L"\\checked-bound")};
        SetEnvironmentVariableW(RUNS_CHILD_VARIABLE, (L"exit-when 7 " + checked.done).c_str());
        HANDLE checker = CreateThread(
            NULL, 0,
            [](void *argument) -> DWORD {
                check *result = static_cast<check *>(argument);
                ULONGLONG deadline = GetTickCount64() + deadline_ms;
                while (__atomic_load_n(&shared_run.child_process, __ATOMIC_SEQ_CST) == NULL &&
                       GetTickCount64() < deadline)
                    Sleep(1);
                HANDLE hold = take_hold_from_cleanup(&shared_run);
                if (hold != NULL)
                    CloseHandle(hold);
                HANDLE claim = claim_run_folder(shared_run.target_directory, &result->claim_error);
                if (claim != INVALID_HANDLE_VALUE)
                    CloseHandle(claim);
                CreateDirectoryW(result->done.c_str(), NULL);
                return 0;
            },
            &checked, 0, NULL);
        EXPECT_EQ(launch_child(&shared_run, self_path(), NULL), 7u) << "the run did not go on";
        ASSERT_EQ(WaitForSingleObject(checker, deadline_ms), WAIT_OBJECT_0);
        CloseHandle(checker);
        DWORD claim_error = checked.claim_error;
        EXPECT_EQ(claim_error, refused ? (DWORD)ERROR_SHARING_VIOLATION : (DWORD)ERROR_SUCCESS);
        cleanup_run(&shared_run);
        EXPECT_FALSE(path_exists(watched_target));
    }
}

// The child is in its job before any of it runs: from its creation where
// the system has the job-list attribute, and else (no attribute list, or a
// start with one refused) bound while suspended, as before the attribute.
TEST_F(RunWindows, ChildIsInItsJobBeforeItRunsWithTheAttributeOrWithout)
{
    const struct {
        const char *name;
        DWORD attribute_error;
        bool refuse_listed_start;
    } cases[] = {
        {"the system's attribute list", 0, false},
        {"no attribute list", ERROR_NOT_SUPPORTED, false},
        {"a start with the list refused", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        unpack();
        attribute_error = c.attribute_error;
        refuse_listed_start = c.refuse_listed_start;
        system_calls.UpdateProcThreadAttribute = recording_attribute;
        system_calls.AssignProcessToJobObject = recording_binding;
        system_calls.ResumeThread = recording_resume;
        SetEnvironmentVariableW(RUNS_CHILD_VARIABLE, L"exit 7");
        EXPECT_EQ(launch_child(&shared_run, self_path(), NULL), 7u);
        EXPECT_NE(started_flags & CREATE_SUSPENDED, 0u);
        EXPECT_TRUE(in_job_at_resume) << "the child ran outside its job";
        const bool listed = c.attribute_error == 0 && !c.refuse_listed_start;
        if (listed && (started_flags & EXTENDED_STARTUPINFO_PRESENT) == 0) {
            ADD_FAILURE() << "no start with the attribute list although the list was made";
        } else if (listed) {
            EXPECT_TRUE(in_job_at_creation) << "the child was not in the listed job at its creation";
            EXPECT_EQ(assign_calls, 0) << "a child bound at creation was bound again";
        } else {
            EXPECT_EQ(started_flags & EXTENDED_STARTUPINFO_PRESENT, 0u) << "the last start still had the list";
            EXPECT_EQ(assign_calls, 1) << "the fallback did not bind the suspended child";
        }
        cleanup_run(&shared_run);
        EXPECT_FALSE(path_exists(watched_target));
    }
}

// ---- Failures once the folder is the run's -------------------------------------

namespace {

// The folder of a death test: the same in the test and in the instance that
// runs the statement, which finds it in its inherited environment.
class death_test_folder {
public:
    death_test_folder()
    {
        wchar_t inherited[MAX_PATH * 2];
        DWORD units = GetEnvironmentVariableW(L"MERVAX_RUNS_DEATH_FOLDER", inherited, MAX_PATH * 2);
        if (units > 0 && units < MAX_PATH * 2) {
            path_ = inherited;
            return;
        }
        owned_ = std::make_unique<scratch_folder>();
        path_ = owned_->path();
        SetEnvironmentVariableW(L"MERVAX_RUNS_DEATH_FOLDER", path_.c_str());
    }
    ~death_test_folder()
    {
        if (owned_)
            SetEnvironmentVariableW(L"MERVAX_RUNS_DEATH_FOLDER", NULL);
    }
    const std::wstring &path() const { return path_; }

private:
    std::unique_ptr<scratch_folder> owned_;
    std::wstring path_;
};

// In the statement's instance: the run's folder made as the run sequence
// makes it, with an entry's file open, as a failure in the walk finds it.
void make_folder_with_an_open_entry(const std::wstring &folder)
{
    shared_run = run_state{};
    append_wide(shared_run.target_directory, (folder + L"\\run").c_str(), ARRAY_UNITS(shared_run.target_directory));
    make_run_folder(&shared_run);
    if (!file_sink.open_file(file_sink.context, (folder + L"\\run\\data\\open.bin").c_str()))
        abnormal_end();
}

BOOL WINAPI refused_write(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

} // namespace

TEST(RunWindowsFailure, EveryFailureFormRemovesTheRunsFolder)
{
    death_test_folder folder;
    const std::string header = std::string(failure_table[FAILURE_PAYLOAD_HEADER].text) + "\n";
    const struct {
        const char *name;
        void (*fail_now)(void);
        uint32_t status;
        std::string err;
    } cases[] = {
        {"fixed message", [] { fail(FAILURE_PAYLOAD_DECODE); }, FAILURE_EXIT_CODE, ""},
        {"system error",
         [] {
             system_calls.WriteFile = refused_write;
             uint32_t written = 0;
             uint32_t error = file_sink.write_file(file_sink.context, (const unsigned char *)"x", 1, &written);
             fail_with_os_error(FAILURE_UNPACK, error);
         },
         FAILURE_EXIT_CODE, os_error_line(failure_table[FAILURE_UNPACK].text, ERROR_DISK_FULL)},
        {"open failure", [] { fail_open_for_writing(L"Z:\\quoted"); }, FAILURE_EXIT_CODE,
         support::quoted_failure_line(FAILURE_OPEN_FOR_WRITING, "Z:\\quoted", "\n")},
        {"abnormal end", [] { abnormal_end(); }, ABNORMAL_END_STATUS, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                make_folder_with_an_open_entry(folder.path());
                c.fail_now();
            },
            [&](int status) { return (uint32_t)status == c.status; }, c.err.empty() ? "" : exactly(c.err));
        EXPECT_FALSE(path_exists(folder.path() + L"\\run")) << "the failing run's folder stays";
    }
}

// Both copies the launch makes: the handle for the console handler, and,
// for a child that no job holds, the folder's hold in the child.
TEST(RunWindowsFailure, FailingDuplicateHandleFailsTheLaunchBeforeTheChildRuns)
{
    const struct {
        const char *name;
        bool binding_refused;
    } cases[] = {
        {"the console handler's handle", false},
        {"the hold's copy in a child outside a job", true},
    };
    death_test_folder folder;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring ran = folder.path() + L"\\child-ran";
        EXPECT_EXIT(
            {
                shared_run = run_state{};
                append_wide(shared_run.target_directory, (folder.path() + L"\\run").c_str(),
                            ARRAY_UNITS(shared_run.target_directory));
                make_run_folder(&shared_run);
                SetEnvironmentVariableW(RUNS_CHILD_VARIABLE, (L"touch " + ran).c_str());
                duplicate_error = ERROR_NOT_ENOUGH_MEMORY;
                fail_only_copies_into_others = c.binding_refused;
                system_calls.DuplicateHandle = failing_duplicate;
                if (c.binding_refused)
                    refuse_binding();
                launch_child(&shared_run, self_path(), NULL);
            },
            ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE),
            exactly(os_error_line(failure_table[FAILURE_LAUNCH_CHILD].text, ERROR_NOT_ENOUGH_MEMORY)));
        EXPECT_FALSE(path_exists(folder.path() + L"\\run"));
        // A child that had been let run would have made its file by now.
        Sleep(500);
        EXPECT_FALSE(path_exists(ran)) << "the child ran";
    }
}
