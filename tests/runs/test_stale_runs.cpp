// The start-up sweep and the run folder's proof: names of the run folders'
// shape, a dead run's folder removed, a live one's left, lookalikes left
// byte for byte, a run's own removal that keeps its marker while something
// stays, and bounded work in a crowded folder. (Links, and a holder killed
// from outside Wine: host/.)
#include <stdio.h>

#include <functional>
#include <vector>

#include "launcher/cleanup.h"
#include "launcher/stale_runs.h"
#include "platform/system_calls.h"
#include "tests/runs/runs_support.h"

// A sweep with the given limits, or with a start's limits but for its time
// budget, which is a hang guard here: these tests judge what the sweep
// decides about each folder, and a loaded machine may spend a start's 50 ms
// on one of them. What the budget stops is WorkStaysBoundedInACrowdedFolder's.
static sweep_report sweep(const std::wstring &folder, const wchar_t *pattern = DEFAULT_RUN_PATTERN,
                          const sweep_limits *limits = NULL)
{
    run_identity identity = test_identity();
    sweep_limits unhurried = unhurried_sweep_limits();
    sweep_report report;
    sweep_stale_runs(folder.c_str(), pattern, &identity, limits != NULL ? limits : &unhurried, remove_below_root,
                     &report);
    return report;
}

static std::string describe(const sweep_report &r)
{
    char text[200];
    snprintf(text, sizeof text, "names=%u candidates=%u examined=%u removed=%u live=%u unproven=%u links=%u "
             "not_removed=%u limited=%d", r.names_read, r.candidates, r.examined, r.removed, r.live, r.unproven,
             r.links, r.not_removed, r.limit_reached ? 1 : 0);
    return text;
}

TEST(RunName, ShapesOfRunFolderNames)
{
    struct name_case {
        const wchar_t *pattern;
        const wchar_t *name;
        bool matches;
        bool has_pid;
        uint32_t pid;
    };
    const wchar_t *standard = DEFAULT_RUN_PATTERN;
    const name_case cases[] = {
        {standard, L"onefile_4312_051209_paPEmIhNHSk", true, true, 4312},
        {L"onefile_{pid}_{Time_Us}_{random}", L"onefile_4312_051209_paPEmIhNHSk", true, true, 4312},
        {standard, L"onefile_4312_05120_paPEmIhNHSk", false, false, 0},     // 5 digits of microseconds
        {standard, L"onefile_4312_051209_paPEmIhNHS", false, false, 0},     // 10-character token
        {standard, L"onefile_4312_051209_paPEmIhNHSk.old", false, false, 0}, // something after it
        {standard, L"onefile__051209_paPEmIhNHSk", false, false, 0},        // no process id
        {standard, L"onefile_43a2_051209_paPEmIhNHSk", false, false, 0},
        {standard, L"Onefile_4312_051209_paPEmIhNHSk", false, false, 0},    // literal text differs in case
        {standard, L"onefile_4312_051209_paPEm!hNHSk", false, false, 0},    // not the token's alphabet
        {standard, L"onefile_12345678901_051209_paPEmIhNHSk", false, false, 0}, // 11 digits
        {standard, L"onefile_4294967296_051209_paPEmIhNHSk", false, false, 0},  // beyond 32 bits
        {L"{PID}{TIME_US}", L"1234567890", true, true, 1234},               // keys side by side
        {L"myapp", L"myapp", true, false, 0},                               // a fixed target folder
        {L"myapp", L"myapp2", false, false, 0},
        {L"run_{TIME}", L"run_133484723618827234", true, false, 0},
        {L"a\\{PID}", L"a\\12", false, false, 0},                           // more than one component
        {L"", L"", false, false, 0},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(narrow(std::wstring(c.pattern) + L" / " + c.name));
        uint32_t pid = 99;
        bool has_pid = true;
        EXPECT_EQ(run_name_matches(c.name, c.pattern, &pid, &has_pid), c.matches);
        if (c.matches) {
            EXPECT_EQ(has_pid, c.has_pid);
            EXPECT_EQ(pid, c.pid);
        }
    }
}

TEST(StaleRuns, DeadRunFolderGoesAndALiveRunsStaysUntilTheRunDies)
{
    scratch_folder scratch;
    role_process holder(L"hold-new " + scratch.path());
    ASSERT_TRUE(holder.started());
    std::string held = holder.read_line();
    ASSERT_EQ(held.compare(0, 5, "held "), 0) << held;
    std::wstring live = scratch / std::wstring(held.begin() + 5, held.end());
    std::wstring dead = scratch / run_folder_name(GetCurrentProcessId());
    make_dead_run_folder(dead, test_identity());
    tree_snapshot live_before = snapshot(live);

    sweep_report first = sweep(scratch.path());
    EXPECT_EQ(first.removed, 1u) << describe(first);
    EXPECT_EQ(first.live, 1u) << describe(first);
    EXPECT_FALSE(path_exists(dead));
    EXPECT_EQ(snapshot(live), live_before);

    // The run dies without its clean-up; its hold goes with its process.
    TerminateProcess(holder.process(), 1);
    ASSERT_EQ(WaitForSingleObject(holder.process(), PROCESS_END_LIMIT_MS), WAIT_OBJECT_0);
    sweep_report second = sweep(scratch.path());
    EXPECT_EQ(second.removed, 1u) << describe(second);
    EXPECT_FALSE(path_exists(live));
}

// What the hold leaves the application and what it refuses everyone else,
// with the error codes a sweeper and the run's own clean-up meet.
TEST(StaleRuns, HeldFolderStaysUsableForTheApplicationAndRefusesDeletion)
{
    scratch_folder scratch;
    role_process holder(L"hold-new " + scratch.path());
    ASSERT_TRUE(holder.started());
    std::string held = holder.read_line();
    ASSERT_EQ(held.compare(0, 5, "held "), 0) << held;
    std::wstring live = scratch / std::wstring(held.begin() + 5, held.end());

    // The application's own work in its folder.
    EXPECT_TRUE(CreateDirectoryW((live + L"\\sub").c_str(), NULL));
    write_file(live + L"\\sub\\made.txt", "made");
    EXPECT_TRUE(DeleteFileW((live + L"\\sub\\made.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryW((live + L"\\sub").c_str()));
    HANDLE opened = CreateFileW(live.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, NULL);
    EXPECT_NE(opened, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    CloseHandle(opened);
    wchar_t before[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, before);
    EXPECT_TRUE(SetCurrentDirectoryW(live.c_str())) << "error " << GetLastError();
    SetCurrentDirectoryW(before);

    // Everyone's deletion of the folder itself.
    DWORD error = ERROR_SUCCESS;
    EXPECT_EQ(claim_run_folder(live.c_str(), &error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(RemoveDirectoryW(live.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(live.c_str(), (live + L".moved").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
}

// A process whose current directory is in a left-behind folder (one the
// application started, say) keeps it: the current directory is an open
// handle without delete sharing, so the claim of the folder is refused, or
// the removal of the sub-folder, and the folder stays with its marker for a
// later sweep.
TEST(StaleRuns, CurrentDirectoryInsideKeepsAFolder)
{
    struct place {
        const char *what;
        const wchar_t *below; // the current directory below the run folder
    };
    const place places[] = {{"the run folder itself", L""}, {"a sub-folder", L"\\data"}};
    for (const place &p : places) {
        SCOPED_TRACE(p.what);
        scratch_folder scratch;
        std::wstring dead = scratch / run_folder_name(GetCurrentProcessId());
        make_dead_run_folder(dead, test_identity());
        wchar_t before[MAX_PATH + 1];
        GetCurrentDirectoryW(MAX_PATH + 1, before);
        ASSERT_TRUE(SetCurrentDirectoryW((dead + p.below).c_str()));
        sweep_report report = sweep(scratch.path());
        SetCurrentDirectoryW(before);
        EXPECT_EQ(report.live + report.not_removed, 1u) << describe(report);
        EXPECT_TRUE(path_exists(dead + L"\\" RUN_MARKER_NAME));
        EXPECT_EQ(sweep(scratch.path()).removed, 1u) << "once the current directory is elsewhere";
    }
}

// S-1-5-7, the anonymous logon: an owner that is not the user.
static unsigned char foreign_owner[] = {1, 1, 0, 0, 0, 0, 0, 5, 7, 0, 0, 0};

static DWORD WINAPI security_info_with_foreign_owner(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION which,
                                                     PSID *owner, PSID *group, PACL *dacl, PACL *sacl,
                                                     PSECURITY_DESCRIPTOR *descriptor)
{
    DWORD result = GetSecurityInfo(handle, type, which, owner, group, dacl, sacl, descriptor);
    if (result == ERROR_SUCCESS && owner != NULL)
        *owner = foreign_owner;
    return result;
}

static void rewrite_marker(const std::wstring &folder, const std::function<void(std::string &)> &change)
{
    std::wstring path = folder + L"\\" RUN_MARKER_NAME;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char bytes[RUN_MARKER_BYTES];
    DWORD read = 0;
    ReadFile(file, bytes, sizeof bytes, &read, NULL);
    CloseHandle(file);
    std::string marker(bytes, read);
    change(marker);
    write_file(path, marker);
}

TEST(StaleRuns, LookalikesAreLeftByteForByte)
{
    struct lookalike {
        const char *what;
        std::function<void(const std::wstring &folder)> make; // folder of the default pattern's shape
        bool foreign_owner;
        uint32_t candidates, unproven;
    };
    run_identity mine = test_identity();
    DWORD me = GetCurrentProcessId();
    const lookalike cases[] = {
        {"the shape without a marker",
         [](const std::wstring &f) {
             make_folder(f);
             write_file(f + L"\\app.dll", "someone's");
         },
         false, 1, 1},
        {"a marker of another launcher build",
         [](const std::wstring &f) { make_dead_run_folder(f, test_identity(L"another build")); }, false, 1, 1},
        {"a marker with another user's tie",
         [&](const std::wstring &f) {
             run_identity other = mine;
             other.tie ^= 1;
             make_dead_run_folder(f, other);
         },
         false, 1, 1},
        {"a marker longer than a marker",
         [&](const std::wstring &f) {
             make_dead_run_folder(f, mine);
             rewrite_marker(f, [](std::string &m) { m += 'x'; });
         },
         false, 1, 1},
        {"a marker with another magic",
         [&](const std::wstring &f) {
             make_dead_run_folder(f, mine);
             rewrite_marker(f, [](std::string &m) { m[0] ^= 1; });
         },
         false, 1, 1},
        {"a marker made by another process than the name says",
         [&](const std::wstring &f) {
             make_dead_run_folder(f, mine);
             rewrite_marker(f, [](std::string &m) { m[RUN_MARKER_PID_AT] ^= 1; });
         },
         false, 1, 1},
        {"a folder in the marker's place",
         [](const std::wstring &f) {
             make_folder(f);
             make_folder(f + L"\\" RUN_MARKER_NAME);
         },
         false, 1, 1},
        {"a folder owned by someone else", [&](const std::wstring &f) { make_dead_run_folder(f, mine); }, true, 1, 1},
        {"a file of the shape", [](const std::wstring &f) { write_file(f, "not a folder"); }, false, 0, 0},
        {"a proven folder whose name differs in case",
         [&](const std::wstring &f) {
             std::wstring upper = f;
             size_t at = upper.rfind(L"\\onefile_");
             upper.replace(at + 1, 7, L"ONEFILE");
             make_dead_run_folder(upper, mine);
         },
         false, 0, 0},
    };
    for (const lookalike &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_folder scratch;
        c.make(scratch / run_folder_name(me));
        write_file(scratch / L"notes.txt", "unrelated");
        tree_snapshot before = snapshot(scratch.path());

        system_call_table saved = system_calls;
        if (c.foreign_owner)
            system_calls.GetSecurityInfo = security_info_with_foreign_owner;
        sweep_report report = sweep(scratch.path());
        system_calls = saved;

        EXPECT_EQ(snapshot(scratch.path()), before);
        EXPECT_EQ(report.removed, 0u) << describe(report);
        EXPECT_EQ(report.candidates, c.candidates) << describe(report);
        EXPECT_EQ(report.unproven, c.unproven) << describe(report);
    }
}

// Where the volume keeps no owner (FAT32, exFAT), whatever owner it shows
// proves nothing either way: the marker alone decides.
TEST(StaleRuns, OnAVolumeWithoutAccessControlTheMarkerAloneProves)
{
    const struct {
        const char *what;
        bool marked;
        uint32_t removed, unproven;
    } cases[] = {
        {"a dead run's folder, any owner shown", true, 1, 0},
        {"the shape without a marker", false, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_folder scratch;
        std::wstring folder = scratch / run_folder_name(GetCurrentProcessId());
        if (c.marked) {
            make_dead_run_folder(folder, test_identity());
        } else {
            make_folder(folder);
            write_file(folder + L"\\app.dll", "someone's");
        }
        system_call_table saved = system_calls;
        system_calls.GetSecurityInfo = security_info_with_foreign_owner;
        system_calls.GetVolumeInformationByHandleW = volume_without_access_control;
        sweep_report report = sweep(scratch.path());
        system_calls = saved;
        EXPECT_EQ(report.removed, c.removed) << describe(report);
        EXPECT_EQ(report.unproven, c.unproven) << describe(report);
        EXPECT_EQ(path_exists(folder), c.removed == 0);
    }
}

TEST(StaleRuns, FixedTargetFolderOfADeadRunIsRemoved)
{
    scratch_folder scratch;
    run_identity identity = test_identity();
    make_dead_run_folder(scratch / L"myapp", identity);
    make_dead_run_folder(scratch / L"myapp-other", identity);
    tree_snapshot other_before = snapshot(scratch / L"myapp-other");

    sweep_report report = sweep(scratch.path(), L"myapp");
    EXPECT_EQ(report.removed, 1u) << describe(report);
    EXPECT_FALSE(path_exists(scratch / L"myapp"));
    EXPECT_EQ(snapshot(scratch / L"myapp-other"), other_before);
}

TEST(StaleRuns, OwnRemovalKeepsTheMarkerWhileSomethingStays)
{
    scratch_folder scratch;
    run_identity identity = test_identity();
    std::wstring folder = scratch / run_folder_name(GetCurrentProcessId());
    HANDLE hold = make_held_folder(folder);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(mark_run_folder(folder.c_str(), hold, &identity));
    write_file(folder + L"\\free.txt", "goes");
    write_file(folder + L"\\held.txt", "stays");
    // As a process that the application left behind would hold it.
    HANDLE held = CreateFileW((folder + L"\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                              NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    EXPECT_FALSE(remove_own_run_folder(folder.c_str(), hold, remove_below_root, NULL));
    EXPECT_FALSE(path_exists(folder + L"\\free.txt"));
    EXPECT_TRUE(path_exists(folder + L"\\held.txt"));
    EXPECT_TRUE(path_exists(folder + L"\\" RUN_MARKER_NAME));

    CloseHandle(held);
    sweep_report report = sweep(scratch.path());
    EXPECT_EQ(report.removed, 1u) << describe(report);
    EXPECT_FALSE(path_exists(folder));

    // Nothing in the way: the run's own removal takes all.
    hold = make_held_folder(folder);
    ASSERT_TRUE(mark_run_folder(folder.c_str(), hold, &identity));
    write_file(folder + L"\\free.txt", "goes");
    EXPECT_TRUE(remove_own_run_folder(folder.c_str(), hold, remove_below_root, NULL));
    EXPECT_FALSE(path_exists(folder));
    EXPECT_TRUE(remove_own_run_folder(folder.c_str(), INVALID_HANDLE_VALUE, remove_below_root, NULL)) << "gone counts as removed";
}

TEST(StaleRuns, WorkStaysBoundedInACrowdedFolder)
{
    const int lookalikes = 2000;
    const int dead_runs = 4;
    scratch_folder scratch;
    run_identity identity = test_identity();
    DWORD me = GetCurrentProcessId();
    for (int i = 0; i < lookalikes; i++) {
        wchar_t token[12];
        swprintf(token, 12, L"crowd%06d", i);
        ASSERT_TRUE(CreateDirectoryW((scratch / run_folder_name(me, L"000000", token)).c_str(), NULL));
    }
    for (int i = 0; i < dead_runs; i++) {
        wchar_t token[12];
        swprintf(token, 12, L"deadrun%04d", i);
        make_dead_run_folder(scratch / run_folder_name(me, L"000000", token), identity);
    }

    sweep_limits limits;
    default_sweep_limits(&limits);
    LARGE_INTEGER frequency, before, after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    sweep_report typical = sweep(scratch.path(), DEFAULT_RUN_PATTERN, &limits);
    QueryPerformanceCounter(&after);
    EXPECT_LE(typical.examined, (uint32_t)SWEEP_MAX_CANDIDATES) << describe(typical);
    printf("[ figures ] one sweep with the default limits among %d lookalikes: %.1f ms (%s)\n", lookalikes,
           1000.0 * (double)(after.QuadPart - before.QuadPart) / (double)frequency.QuadPart, describe(typical).c_str());

    default_sweep_limits(&limits);
    limits.budget_ms = 0;
    sweep_report none = sweep(scratch.path(), DEFAULT_RUN_PATTERN, &limits);
    EXPECT_EQ(none.examined, 0u) << describe(none);
    EXPECT_TRUE(none.limit_reached);

    default_sweep_limits(&limits);
    limits.max_names = 100;
    sweep_report few = sweep(scratch.path(), DEFAULT_RUN_PATTERN, &limits);
    EXPECT_LE(few.names_read, 100u) << describe(few);
    EXPECT_TRUE(few.limit_reached);

    // Every start examines a sample; over enough starts every left-behind
    // folder is reached, however many lookalikes come before it.
    // The time budget is the one limit left out here: a loaded machine may
    // spend it on the listing, and this is about the sample.
    int sweeps = 0;
    uint32_t removed = typical.removed + none.removed + few.removed;
    ULONGLONG started = GetTickCount64(), slowest = 0;
    while (removed < (uint32_t)dead_runs && sweeps < 1500) {
        limits = unhurried_sweep_limits();
        limits.seed = (uint64_t)sweeps + 1;
        ULONGLONG sweep_started = GetTickCount64();
        sweep_report report = sweep(scratch.path(), DEFAULT_RUN_PATTERN, &limits);
        ULONGLONG took = GetTickCount64() - sweep_started;
        slowest = took > slowest ? took : slowest;
        EXPECT_LE(report.examined, (uint32_t)SWEEP_MAX_CANDIDATES) << describe(report);
        EXPECT_LE(report.names_read, (uint32_t)SWEEP_MAX_NAMES) << describe(report);
        EXPECT_EQ(report.not_removed, 0u) << describe(report);
        removed += report.removed;
        sweeps++;
    }
    EXPECT_EQ(removed, (uint32_t)dead_runs);
    printf("[ figures ] %d lookalikes: %d sweeps removed %u left-behind folders, %llu ms in all, slowest sweep %llu ms\n",
           lookalikes, sweeps, removed, GetTickCount64() - started, slowest);

    int left = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((scratch.path() + L"\\*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do
        left += found.cFileName[0] != L'.';
    while (FindNextFileW(search, &found));
    FindClose(search);
    EXPECT_EQ(left, lookalikes) << "a lookalike went, or a left-behind folder stayed";
}
