// The run folder's protection: the descriptor the parent hands to the
// folder's creation for an elevated and an unelevated token, a token that
// cannot be read, and the child's check of the folder it loads from against
// descriptors served through the owner-and-DACL seam, against markers that
// are not its parent's, and against what Wine itself reports. Wine keeps no
// descriptor a program sets (it maps it to mode bits), so what the parent
// asked for is read where it is asked, and what a folder shows is served.
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "build_config/build_config.h"
#include "diagnostics/failure.h"
#include "launcher/cache_folder.h"
#include "launcher/cleanup.h"
#include "launcher/run_folder.h"
#include "launcher/run_folder_security.h"
#include "paths/text.h"
#include "platform/system_calls.h"
#include "payload/entry_digests.h"
#include "tests/runs/runs_support.h"
#include "tests/unit/payload_builder.h"
#include "tests/unit/failure_text.h"

namespace {

// ---- Seams -------------------------------------------------------------------

// The token's elevation as the case wants it (-1: as the system says), or a
// failure of every question.
int answered_elevation = -1;
DWORD token_error;

BOOL WINAPI token_information(HANDLE token, TOKEN_INFORMATION_CLASS which, LPVOID out, DWORD size, PDWORD length)
{
    if (token_error != 0) {
        SetLastError(token_error);
        return FALSE;
    }
    BOOL read = system_call_defaults.GetTokenInformation(token, which, out, size, length);
    if (read && which == TokenElevation && answered_elevation >= 0)
        ((TOKEN_ELEVATION *)out)->TokenIsElevated = (DWORD)answered_elevation;
    return read;
}

// The descriptors given with each creation of a folder, self-relative copies
// by path, through either entry: CreateDirectoryW, or the creation that
// returns the folder held.
struct directory_call {
    std::wstring path;
    bool held;
    std::vector<unsigned char> descriptor; // empty: none given
};
std::vector<directory_call> directory_calls;

void record_directory_call(LPCWSTR path, bool held, LPSECURITY_ATTRIBUTES attributes)
{
    directory_call call{path, held, {}};
    if (attributes != NULL && attributes->lpSecurityDescriptor != NULL) {
        DWORD size = 0;
        MakeSelfRelativeSD(attributes->lpSecurityDescriptor, NULL, &size);
        call.descriptor.resize(size);
        if (!MakeSelfRelativeSD(attributes->lpSecurityDescriptor, call.descriptor.data(), &size))
            call.descriptor.assign(1, 0); // shows as a descriptor that does not read
    }
    directory_calls.push_back(call);
}

BOOL WINAPI recording_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    record_directory_call(path, false, attributes);
    return system_call_defaults.CreateDirectoryW(path, attributes);
}

HANDLE WINAPI recording_create_held_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes)
{
    record_directory_call(path, true, attributes);
    return system_call_defaults.create_held_directory(path, attributes);
}

// The folder's owner and DACL, read from SDDL in place of the folder's own.
std::wstring served_sddl;

DWORD WINAPI serve_descriptor(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID *owner, PSID *group, PACL *dacl,
                              PACL *sacl, PSECURITY_DESCRIPTOR *descriptor)
{
    PSECURITY_DESCRIPTOR made = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(served_sddl.c_str(), SDDL_REVISION_1, &made, NULL))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    if (owner != NULL)
        GetSecurityDescriptorOwner(made, owner, &defaulted);
    if (group != NULL)
        *group = NULL;
    if (dacl != NULL) {
        PACL found = NULL;
        GetSecurityDescriptorDacl(made, &present, &found, &defaulted);
        *dacl = present ? found : NULL;
    }
    if (sacl != NULL)
        *sacl = NULL;
    *descriptor = made;
    return ERROR_SUCCESS;
}

// ---- Helpers -----------------------------------------------------------------

std::wstring sid_text(const void *sid)
{
    wchar_t *text = NULL;
    if (!ConvertSidToStringSidW(const_cast<void *>(sid), &text))
        return L"(unreadable)";
    std::wstring copy = text;
    LocalFree(text);
    return copy;
}

std::wstring well_known(WELL_KNOWN_SID_TYPE which)
{
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(which, NULL, sid, &size))
        return L"(none)";
    return sid_text(sid);
}

// text with every {user} and {owner} replaced by the token's SIDs.
std::wstring with_token_sids(std::wstring text, const run_identity &identity)
{
    const std::pair<std::wstring, std::wstring> keys[] = {{L"{user}", sid_text(identity.user_sid)},
                                                          {L"{owner}", sid_text(identity.owner_sid)}};
    for (const auto &key : keys)
        for (size_t at = text.find(key.first); at != std::wstring::npos; at = text.find(key.first))
            text.replace(at, key.first.size(), key.second);
    return text;
}

run_identity product_identity(void)
{
    return test_identity(build_product_name());
}

run_folder_grants grants_for(bool elevated)
{
    answered_elevation = elevated ? 1 : 0;
    system_calls.GetTokenInformation = token_information;
    run_folder_grants grants;
    uint32_t error = 0;
    EXPECT_TRUE(read_run_folder_grants(&grants, &error)) << "error " << error;
    system_calls.GetTokenInformation = system_call_defaults.GetTokenInformation;
    answered_elevation = -1;
    return grants;
}

// A folder as the parent leaves it for its child, but made with the system's
// default security: the checks that read it are served the descriptor.
void make_marked_folder(const std::wstring &folder)
{
    HANDLE hold = make_held_folder(folder);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    run_identity identity = product_identity();
    EXPECT_TRUE(mark_run_folder(folder.c_str(), hold, &identity));
    CloseHandle(hold);
}

class RunFolderSecurity : public ::testing::Test {
protected:
    void SetUp() override
    {
        shared_run = run_state{};
        answered_elevation = -1;
        token_error = 0;
        directory_calls.clear();
    }
    void TearDown() override
    {
        system_calls = system_call_defaults;
        set_failure_cleanup(NULL);
        cleanup_run(&shared_run);
        shared_run = run_state{};
    }

    // One start of a cached launcher, as a fresh process would make it,
    // with the token answering `elevation` and the seams that `seams` sets
    // (after the token's and the recorded folder creation): the folder it
    // runs from. Defined with the cached folder's tests below.
    template <typename Seams> std::wstring start_cached_run(int elevation, Seams seams);

    // The parent's own step, for a target below a folder that does not exist
    // yet, so that a folder is made on the way.
    std::wstring make_run_folder_below_a_new_one(void)
    {
        static int runs;
        std::wstring target = scratch.path() + L"\\above-" + std::to_wstring(++runs) + L"\\run";
        append_wide(shared_run.target_directory, target.c_str(), ARRAY_UNITS(shared_run.target_directory));
        make_run_folder(&shared_run);
        return target;
    }

    scratch_folder scratch;
};

} // namespace

namespace {

struct expected_entry {
    std::wstring sid;
    DWORD mask;
};

// The DACL a run folder gets for an elevated token, and for one that is not.
std::vector<expected_entry> token_writers(bool elevated)
{
    run_identity identity = product_identity();
    const std::wstring user = sid_text(identity.user_sid);
    const std::wstring system = well_known(WinLocalSystemSid);
    if (elevated)
        return {{well_known(WinBuiltinAdministratorsSid), FILE_ALL_ACCESS}, {system, FILE_ALL_ACCESS},
                {user, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}};
    return {{user, FILE_ALL_ACCESS}, {system, FILE_ALL_ACCESS}};
}

// The descriptor a folder was asked for with: protected, no owner or group
// of its own, and exactly the entries given, each inherited by files and
// folders.
void expect_protected_descriptor(const directory_call &made, const std::vector<expected_entry> &entries)
{
    std::vector<unsigned char> bytes = made.descriptor;
    PSECURITY_DESCRIPTOR descriptor = bytes.data();
    ASSERT_TRUE(!bytes.empty() && IsValidSecurityDescriptor(descriptor));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "TEMP's rights would be inherited";
    PSID owner = NULL, group = NULL;
    BOOL defaulted = FALSE, present = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
    EXPECT_EQ(owner, nullptr) << "the owner is the token's default";
    EXPECT_EQ(group, nullptr);
    PACL dacl = NULL;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != NULL) << "no DACL lets everyone in";
    ASSERT_EQ(dacl->AceCount, entries.size());
    for (DWORD i = 0; i < dacl->AceCount; i++) {
        void *entry = NULL;
        ASSERT_TRUE(GetAce(dacl, i, &entry));
        const ACCESS_ALLOWED_ACE *allowed = (const ACCESS_ALLOWED_ACE *)entry;
        SCOPED_TRACE(narrow(sid_text(&allowed->SidStart)));
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        EXPECT_EQ(sid_text(&allowed->SidStart), entries[i].sid);
        EXPECT_EQ(allowed->Mask, entries[i].mask);
    }
}

} // namespace

TEST_F(RunFolderSecurity, ParentGivesTheTargetAloneAProtectedDescriptorOfTheTokensWriters)
{
    const struct {
        bool elevated;
        std::vector<expected_entry> entries;
    } cases[] = {
        {true, token_writers(true)},
        {false, token_writers(false)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.elevated ? "elevated token" : "token not elevated");
        TearDown();
        SetUp();
        answered_elevation = c.elevated ? 1 : 0;
        system_calls.GetTokenInformation = token_information;
        system_calls.CreateDirectoryW = recording_create_directory;
        system_calls.create_held_directory = recording_create_held_directory;
        std::wstring target = make_run_folder_below_a_new_one();
        system_calls = system_call_defaults;
        ASSERT_TRUE(path_exists(target));

        // The target is asked for held each time; the folder made above it
        // on the way is made plainly, with the default security.
        directory_call *made = NULL;
        for (directory_call &call : directory_calls) {
            if (call.path == target) {
                EXPECT_TRUE(call.held) << "the target was made without its hold";
                made = &call;
            } else {
                EXPECT_FALSE(call.held) << narrow(call.path) << " was made held";
                EXPECT_TRUE(call.descriptor.empty()) << narrow(call.path) << " was given a descriptor";
            }
        }
        ASSERT_NE(made, nullptr) << "the target was never asked for";
        expect_protected_descriptor(*made, c.entries);
    }
}

TEST_F(RunFolderSecurity, TokenThatCannotBeReadMakesNoFolder)
{
    std::wstring target = scratch.path() + L"\\unreadable\\run";
    EXPECT_EXIT(
        {
            token_error = ERROR_ACCESS_DENIED;
            system_calls.GetTokenInformation = token_information;
            append_wide(shared_run.target_directory, target.c_str(), ARRAY_UNITS(shared_run.target_directory));
            make_run_folder(&shared_run);
        },
        ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE),
        exactly(os_error_line(failure_table[FAILURE_TOKEN_UNREADABLE].text, ERROR_ACCESS_DENIED)));
    EXPECT_FALSE(path_exists(target));
    EXPECT_FALSE(path_exists(scratch.path() + L"\\unreadable"));
}

// The child's check against what a folder can show: the run's own
// descriptor as Windows keeps it and as Wine reports it, and the ways a
// folder that someone else made or opened differs from it.
TEST_F(RunFolderSecurity, ChildAcceptsOnlyTheRunsOwnDescriptor)
{
    run_identity identity = product_identity();
    ASSERT_FALSE(EqualSid(identity.user_sid, identity.owner_sid))
        << "the cases below need a default owner other than the user";
    std::wstring folder = scratch / L"run";
    make_marked_folder(folder);
    const run_folder_grants elevated = grants_for(true), unelevated = grants_for(false);
    const struct {
        const char *what;
        const run_folder_grants *grants;
        const wchar_t *sddl;
        bool accepted;
    } cases[] = {
        {"the run's own, elevated", &elevated,
         L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;{user})", true},
        {"the run's own, elevated, as Wine reports it: the user owns it", &elevated,
         L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})", true},
        {"the run's own, not elevated", &unelevated, L"O:{user}D:P(A;OICI;FA;;;{user})(A;OICI;FA;;;SY)", true},
        {"an entry that only denies", &elevated,
         L"O:{owner}D:P(D;OICI;FA;;;WD)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", true},
        {"inherited from TEMP: Users may add and change", &elevated,
         L"O:{owner}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false},
        {"default security as Wine reports it: Everyone may read", &elevated,
         L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})(A;OICI;0x1200a9;;;WD)", false},
        {"Everyone may change", &elevated, L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})(A;OICI;0x1301ff;;;WD)",
         false},
        {"elevated, but the user may change it, and so may its unelevated processes", &elevated,
         L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})", false},
        {"elevated, the user may only delete entries", &elevated,
         L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200e9;;;{user})", false},
        {"inherited by the files inside only: Authenticated Users may change them", &elevated,
         L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OIIO;FA;;;AU)", false},
        {"INTERACTIVE may read: a SID the launcher never names", &elevated,
         L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FR;;;IU)", false},
        {"not elevated, TEMP's default on Windows: Administrators may change", &unelevated,
         L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{user})", false},
        {"no DACL, which lets everyone in", &elevated, L"O:{owner}", false},
        {"a foreign owner", &elevated, L"O:AND:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", false},
        {"no owner", &elevated, L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", false},
    };
    system_calls.GetSecurityInfo = serve_descriptor;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        served_sddl = with_token_sids(c.sddl, identity);
        EXPECT_EQ(is_run_folder_of_parent(folder.c_str(), &identity, c.grants, GetCurrentProcessId()), c.accepted)
            << narrow(served_sddl);
    }
}

// A volume that keeps no access control shows no owner or DACL worth
// checking: a run that is not elevated goes on there with the marker as its
// proof, an elevated one does not (its parent refuses such a folder too).
TEST_F(RunFolderSecurity, ChildOnAVolumeWithoutAccessControlGoesOnByTheMarkerWhenNotElevated)
{
    run_identity identity = product_identity();
    const run_folder_grants elevated = grants_for(true), unelevated = grants_for(false);
    std::wstring marked = scratch / L"marked", unmarked = scratch / L"unmarked";
    make_marked_folder(marked);
    make_folder(unmarked);
    // What such a volume may report, and none of it counts there.
    served_sddl = with_token_sids(L"O:WDD:(A;OICI;FA;;;WD)", identity);
    system_calls.GetSecurityInfo = serve_descriptor;
    const struct {
        const char *what;
        const std::wstring *folder;
        const run_folder_grants *grants;
        bool keeps_access_control;
        bool accepted;
    } cases[] = {
        {"not elevated, marked", &marked, &unelevated, false, true},
        {"not elevated, no marker", &unmarked, &unelevated, false, false},
        {"elevated, marked", &marked, &elevated, false, false},
        {"not elevated, marked, on a volume that keeps access control", &marked, &unelevated, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        system_calls.GetVolumeInformationByHandleW = c.keeps_access_control
                                                         ? system_call_defaults.GetVolumeInformationByHandleW
                                                         : volume_without_access_control;
        EXPECT_EQ(is_run_folder_of_parent(c.folder->c_str(), &identity, c.grants, GetCurrentProcessId()), c.accepted);
    }
}

// The parent's side: an elevated run refuses the folder, naming it, and
// leaves nothing; one at the invoker's level marks it and goes on.
TEST_F(RunFolderSecurity, ElevatedParentRefusesAVolumeWithoutAccessControl)
{
    // The death test's instance makes the folder where the first one says.
    wchar_t inherited[MAX_PATH * 2];
    DWORD units = GetEnvironmentVariableW(L"MERVAX_RUNS_UNPROTECTED_TARGET", inherited, MAX_PATH * 2);
    std::wstring target =
        units > 0 && units < MAX_PATH * 2 ? std::wstring(inherited) : scratch.path() + L"\\unprotected";
    SetEnvironmentVariableW(L"MERVAX_RUNS_UNPROTECTED_TARGET", target.c_str());
    EXPECT_EXIT(
        {
            answered_elevation = 1;
            system_calls.GetTokenInformation = token_information;
            system_calls.GetVolumeInformationByHandleW = volume_without_access_control;
            append_wide(shared_run.target_directory, target.c_str(), ARRAY_UNITS(shared_run.target_directory));
            make_run_folder(&shared_run);
            exit(0);
        },
        ::testing::ExitedWithCode((int)FAILURE_EXIT_CODE),
        exactly(support::quoted_failure_line(FAILURE_TARGET_UNPROTECTED, narrow(target), "\n")));
    SetEnvironmentVariableW(L"MERVAX_RUNS_UNPROTECTED_TARGET", NULL);
    EXPECT_FALSE(path_exists(target)) << "the refused folder stayed";

    answered_elevation = 0;
    system_calls.GetTokenInformation = token_information;
    system_calls.GetVolumeInformationByHandleW = volume_without_access_control;
    std::wstring made = make_run_folder_below_a_new_one();
    EXPECT_TRUE(path_exists(made + L"\\" RUN_MARKER_NAME));
}

// With the run's own descriptor served, the marker decides: it must be a
// plain file of this run's parent.
TEST_F(RunFolderSecurity, ChildRefusesAFolderWithoutItsParentsMarker)
{
    run_identity identity = product_identity();
    const run_folder_grants grants = grants_for(true);
    served_sddl = with_token_sids(L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;{user})", identity);
    system_calls.GetSecurityInfo = serve_descriptor;
    const DWORD me = GetCurrentProcessId();
    const struct {
        const char *what;
        void (*change)(const std::wstring &folder);
        DWORD parent;
        bool accepted;
    } cases[] = {
        {"the parent's marker", [](const std::wstring &) {}, me, true},
        {"a marker that another process wrote", [](const std::wstring &) {}, me + 4, false},
        {"no marker", [](const std::wstring &f) { DeleteFileW((f + L"\\" RUN_MARKER_NAME).c_str()); }, me, false},
        {"a folder in the marker's place",
         [](const std::wstring &f) {
             DeleteFileW((f + L"\\" RUN_MARKER_NAME).c_str());
             make_folder(f + L"\\" RUN_MARKER_NAME);
         },
         me, false},
        {"a marker of another product", [](const std::wstring &f) {
             run_identity other = test_identity(L"another product");
             DeleteFileW((f + L"\\" RUN_MARKER_NAME).c_str());
             HANDLE hold = CreateFileW(f.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
             EXPECT_TRUE(mark_run_folder(f.c_str(), hold, &other));
             CloseHandle(hold);
         },
         me, false},
    };
    int made = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring folder = scratch / (L"run-" + std::to_wstring(++made));
        make_marked_folder(folder);
        c.change(folder);
        EXPECT_EQ(is_run_folder_of_parent(folder.c_str(), &identity, &grants, c.parent), c.accepted);
    }
}

TEST_F(RunFolderSecurity, ChildRefusesALinkToAGenuineFolder)
{
    run_identity identity = product_identity();
    const run_folder_grants grants = grants_for(true);
    served_sddl = with_token_sids(L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;{user})", identity);
    system_calls.GetSecurityInfo = serve_descriptor;
    std::wstring genuine = scratch / L"genuine", link = scratch / L"link";
    make_marked_folder(genuine);
    ASSERT_TRUE(is_run_folder_of_parent(genuine.c_str(), &identity, &grants, GetCurrentProcessId()));
    // This Wine's CreateSymbolicLinkW reports success and makes nothing; a
    // link made on the host is refused end to end (ReliabilityFolderSecurity).
    BOOL linked = CreateSymbolicLinkW(link.c_str(), genuine.c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    DWORD attributes = GetFileAttributesW(link.c_str());
    if (!linked || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "no directory link can be made here (CreateSymbolicLinkW " << (linked ? "succeeded" : "failed")
                     << ", attributes 0x" << std::hex << attributes << ")";
    EXPECT_FALSE(is_run_folder_of_parent(link.c_str(), &identity, &grants, GetCurrentProcessId()));
}

// Without the seam: the folder the parent's own step makes passes its
// child's check as this system reports it, and one made with the default
// security does not where the system shows its broad rights.
TEST_F(RunFolderSecurity, WhatTheSystemReportsPassesForTheRunsFolderOnly)
{
    run_identity identity = product_identity();
    run_folder_grants grants;
    uint32_t error = 0;
    ASSERT_TRUE(read_run_folder_grants(&grants, &error)) << "error " << error;
    std::wstring made = make_run_folder_below_a_new_one();
    EXPECT_TRUE(is_run_folder_of_parent(made.c_str(), &identity, &grants, GetCurrentProcessId()));

    std::wstring by_default = scratch / L"default";
    make_marked_folder(by_default);
    HANDLE folder = CreateFileW(by_default.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    PSID owner = NULL;
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    ASSERT_EQ(GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              NULL, &dacl, NULL, &descriptor),
              (DWORD)ERROR_SUCCESS);
    CloseHandle(folder);
    bool within = dacl_within_grants(dacl, owner, &grants);
    LocalFree(descriptor);
    if (within)
        GTEST_SKIP() << "the default security shows no rights beyond the run's own here (under Wine: a umask that "
                        "leaves no bits to others)";
    EXPECT_FALSE(is_run_folder_of_parent(by_default.c_str(), &identity, &grants, GetCurrentProcessId()));
}

// The child's end: the folder named on standard error, exit code 2; and a
// run whose parent is not named, or is another process than the marker's,
// proves nothing.
TEST_F(RunFolderSecurity, RefusedFolderEndsTheChildNamingTheFolder)
{
    // A death test runs the test again in an instance of its own: the folder
    // and the process that marked it are the first instance's, handed on
    // through the environment.
    wchar_t inherited[MAX_PATH * 2];
    DWORD units = GetEnvironmentVariableW(L"MERVAX_RUNS_SECURITY_FOLDER", inherited, MAX_PATH * 2);
    std::wstring folder = units > 0 && units < MAX_PATH * 2 ? std::wstring(inherited) : scratch / L"run";
    if (units == 0) {
        make_marked_folder(folder);
        SetEnvironmentVariableW(L"MERVAX_RUNS_SECURITY_FOLDER", folder.c_str());
        SetEnvironmentVariableW(L"MERVAX_RUNS_SECURITY_MARKER_PID", std::to_wstring(GetCurrentProcessId()).c_str());
    }
    wchar_t marker_pid[32] = L"";
    GetEnvironmentVariableW(L"MERVAX_RUNS_SECURITY_MARKER_PID", marker_pid, 32);
    run_identity identity = product_identity();
    const uint32_t own_pid = (uint32_t)wcstoul(marker_pid, NULL, 10);
    const std::string refusal = support::quoted_failure_line(FAILURE_TARGET_NOT_FROM_RUN, narrow(folder), "\n");
    const struct {
        const char *what;
        const wchar_t *sddl;
        int parent; // 0: the marker's process, 1: none named, 2: another process
        bool accepted;
    } cases[] = {
        {"the run's own", L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})", 0, true},
        {"Everyone may read", L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})(A;OICI;0x1200a9;;;WD)", 0, false},
        {"no parent named", L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})", 1, false},
        {"another parent", L"O:{user}D:(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        served_sddl = with_token_sids(c.sddl, identity);
        const uint32_t parent = c.parent == 0 ? own_pid : c.parent == 1 ? 0u : own_pid + 4;
        EXPECT_EXIT(
            {
                system_calls.GetSecurityInfo = serve_descriptor;
                require_run_folder_of_parent(folder.c_str(), parent);
                exit(0);
            },
            ::testing::ExitedWithCode(c.accepted ? 0 : (int)FAILURE_EXIT_CODE), exactly(c.accepted ? "" : refusal));
    }
    if (units == 0) {
        SetEnvironmentVariableW(L"MERVAX_RUNS_SECURITY_FOLDER", NULL);
        SetEnvironmentVariableW(L"MERVAX_RUNS_SECURITY_MARKER_PID", NULL);
    }
}

// ---- The cached folder -----------------------------------------------------------

// The cache's build-time values of the test programs (tests/unit/test_build_config.cpp).
extern const wchar_t *test_cache_spec;
extern const unsigned char *test_entry_digests;
extern uint32_t test_entry_digests_bytes;

namespace {

// Two entries, the second below a folder, and their digests.
struct cached_payload {
    payload_builder::bytes block;
    std::vector<unsigned char> digests;
};

const cached_payload &two_entries(void)
{
    using namespace payload_builder;
    static const cached_payload payload = [] {
        const std::string first = "app", second = pattern_bytes(40000);
        std::string frame = zstd_raw_frame(first + second, true);
        cached_payload p;
        p.block = block(joined({record(0, first.size(), u"app.dll"),
                                record(PAYLOAD_FLAG_LAST_ENTRY, second.size(), u"data\\b.bin")}),
                        bytes(frame.begin(), frame.end()));
        p.digests.resize(2 * ENTRY_DIGEST_BYTES);
        store_entry_digest(p.digests.data(), 0, ZSTD_XXH64(first.data(), first.size(), ENTRY_DIGEST_SEED));
        store_entry_digest(p.digests.data(), 1, ZSTD_XXH64(second.data(), second.size(), ENTRY_DIGEST_SEED));
        return p;
    }();
    return payload;
}

} // namespace

template <typename Seams> std::wstring RunFolderSecurity::start_cached_run(int elevation, Seams seams)
{
    TearDown();
    SetUp();
    answered_elevation = elevation;
    system_calls.GetTokenInformation = token_information;
    system_calls.create_held_directory = recording_create_held_directory;
    seams();
    compute_cached_directory(shared_run.target_directory);
    payload_index index;
    open_payload(two_entries().block.data(), two_entries().block.size(), &index);
    static wchar_t used[PAYLOAD_FULL_PATH_MAX_UNITS];
    prepare_cached_run_folder(&shared_run, &index, used, ARRAY_UNITS(used));
    system_calls = system_call_defaults;
    return std::wstring(used);
}

// An elevated start makes the cached folder, through its sibling, with the
// elevated run's rights; a later start proves it by the rights the folder
// shows (served through the seam, as Wine keeps none) and refuses, and
// repairs, a folder that the user's unelevated programs could change.
TEST_F(RunFolderSecurity, CachedFolderOfAnElevatedRunHasAndKeepsTheElevatedRights)
{
    const std::wstring spec = scratch / L"cache";
    test_cache_spec = spec.c_str();
    test_entry_digests = two_entries().digests.data();
    test_entry_digests_bytes = (uint32_t)two_entries().digests.size();
    auto start = [&](bool serve) {
        return start_cached_run(1, [serve] {
            if (serve)
                system_calls.GetSecurityInfo = serve_descriptor;
        });
    };
    auto sibling_calls = [&] {
        std::vector<directory_call> held;
        for (const directory_call &call : directory_calls)
            if (call.held)
                held.push_back(call);
        return held;
    };

    const std::wstring used = start(false);
    const std::wstring sibling = shared_run.target_directory;
    const std::wstring cached = sibling.substr(0, sibling.rfind(L'.'));
    EXPECT_EQ(used, cached) << "the first start's sibling is renamed into place";
    EXPECT_EQ(cached.size(), spec.size() + 1 + CACHE_ID_UNITS);
    // Asked for held each time (once more after the cache's own folder was
    // made above it), always with the descriptor.
    std::vector<directory_call> made = sibling_calls();
    ASSERT_FALSE(made.empty());
    for (const directory_call &call : made) {
        EXPECT_EQ(call.path, sibling);
        expect_protected_descriptor(call, token_writers(true));
    }
    EXPECT_TRUE(path_exists(cached + L"\\data\\b.bin"));

    const run_identity identity = product_identity();
    const struct {
        const char *what;
        const wchar_t *sddl;
        bool proven;
    } cases[] = {
        {"the elevated run's own rights", L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;{user})",
         true},
        {"the user may change it, and so may its unelevated programs",
         L"O:{owner}D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        served_sddl = with_token_sids(c.sddl, identity);
        EXPECT_EQ(start(true), cached);
        made = sibling_calls();
        if (c.proven) {
            EXPECT_TRUE(made.empty()) << "a proven folder is used as it is";
        } else {
            ASSERT_EQ(made.size(), 1u) << "a refused folder is unpacked anew, beside it";
            expect_protected_descriptor(made[0], token_writers(true));
        }
    }
    test_cache_spec = DEFAULT_CACHE_SPEC_WIDE;
    test_entry_digests = NULL;
    test_entry_digests_bytes = 0;
}

// On a volume that keeps no access control a start at the invoker's level
// proves the cached folder by its marker, record and content, as a fresh
// run folder goes on by its marker there; on one that keeps it, the same
// rights (anyone may change it) are refused and the folder unpacked anew.
TEST_F(RunFolderSecurity, CachedFolderOnAVolumeWithoutAccessControlIsProvenByItsContent)
{
    const std::wstring spec = scratch / L"cache";
    test_cache_spec = spec.c_str();
    test_entry_digests = two_entries().digests.data();
    test_entry_digests_bytes = (uint32_t)two_entries().digests.size();
    const run_identity identity = product_identity();
    served_sddl = with_token_sids(L"O:WDD:(A;OICI;FA;;;WD)", identity);
    // The number of folders the start made held (its sibling).
    auto start = [&](bool keeps_access_control) {
        start_cached_run(0, [keeps_access_control] {
            system_calls.GetSecurityInfo = serve_descriptor;
            if (!keeps_access_control)
                system_calls.GetVolumeInformationByHandleW = volume_without_access_control;
        });
        size_t held = 0;
        for (const directory_call &call : directory_calls)
            held += call.held ? 1 : 0;
        return held;
    };
    EXPECT_GT(start(false), 0u) << "the first start unpacks";
    const struct {
        const char *what;
        bool keeps_access_control;
        bool proven;
    } cases[] = {
        {"a volume without access control", false, true},
        {"a volume that keeps it", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(start(c.keeps_access_control), c.proven ? 0u : 1u);
    }
    test_cache_spec = DEFAULT_CACHE_SPEC_WIDE;
    test_entry_digests = NULL;
    test_entry_digests_bytes = 0;
}
