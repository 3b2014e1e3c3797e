// The role decision: the text of a process id, and which processes a value of
// MERVAX_ONEFILE_PARENT makes this one the child of. A death test runs in a
// process that this test program starts from its own file, so there the
// test program is a real creator running the same executable: each case
// sets the variable, and the death test's process ends with 3 for the child
// role and 4 for the parent role. That process runs the test from its start
// again, so the ids it needs are the main process's, handed down.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <stdint.h>
#include <wchar.h>

#include <functional>
#include <string>

#include "launcher/child_role.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

const wchar_t parent_variable[] = L"MERVAX_ONEFILE_PARENT";
const int child_role_status = 3, parent_role_status = 4;

[[noreturn]] void end_with_role(void)
{
    ExitProcess(detect_child_role() ? child_role_status : parent_role_status);
}

std::wstring own_id(void) { return std::to_wstring(GetCurrentProcessId()); }

// A value that the test program's main process computes and leaves in the
// environment, where its death tests' processes read it.
std::wstring handed_down(const wchar_t *name, const std::function<std::wstring()> &compute)
{
    if (::testing::internal::InDeathTestChild())
        return environment_value(name);
    std::wstring value = compute();
    SetEnvironmentVariableW(name, value.c_str());
    return value;
}

// The death tests' creator: the main process.
std::wstring creator_id(void) { return handed_down(L"MERVAX_UNIT_ROLE_CREATOR", own_id); }

// shifted_process_times reports every process but this one as created at
// this one's own creation time plus this many 100-ns ticks.
int64_t named_process_offset = 0;

BOOL WINAPI shifted_process_times(HANDLE process, FILETIME *created, FILETIME *ended, FILETIME *kernel, FILETIME *user)
{
    if (!system_call_defaults.GetProcessTimes(process, created, ended, kernel, user))
        return FALSE;
    if (process == GetCurrentProcess())
        return TRUE;
    // The named process at this process's own creation time, shifted.
    FILETIME own, unused_1, unused_2, unused_3;
    if (!system_call_defaults.GetProcessTimes(GetCurrentProcess(), &own, &unused_1, &unused_2, &unused_3))
        return FALSE;
    uint64_t time = (((uint64_t)own.dwHighDateTime << 32) | own.dwLowDateTime) + (uint64_t)named_process_offset;
    created->dwHighDateTime = (DWORD)(time >> 32);
    created->dwLowDateTime = (DWORD)time;
    return TRUE;
}

BOOL WINAPI failing_process_times(HANDLE, FILETIME *, FILETIME *, FILETIME *, FILETIME *)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

} // namespace

TEST(child_role, process_id_text)
{
    const struct {
        const wchar_t *text;
        bool parsed;
        DWORD id;
    } cases[] = {
        {L"0", true, 0},
        {L"4", true, 4},
        {L"0012", false, 0},
        {L"4294967295", true, 0xFFFFFFFFu},
        {L"4294967296", false, 0},
        {L"99999999999999999999999999999999", false, 0},
        {L"", false, 0},
        {L"+12", false, 0},
        {L"-12", false, 0},
        {L" 12", false, 0},
        {L"12 ", false, 0},
        {L"\t12", false, 0},
        {L"12x", false, 0},
        {L"0x1c", false, 0},
        {L"1e3", false, 0},
        // Digits of other scripts: fullwidth and Arabic-Indic one and two.
        {L"\xFF11\xFF12", false, 0},
        {L"\x0661\x0662", false, 0},
    };
    for (const auto &c : cases) {
        DWORD id = 0xDEADBEEF;
        EXPECT_EQ(parse_process_id(c.text, &id), c.parsed) << narrow_text(c.text);
        EXPECT_EQ(id, c.parsed ? c.id : 0xDEADBEEF) << narrow_text(c.text);
    }
    DWORD id = 7;
    EXPECT_FALSE(parse_process_id(NULL, &id));
}

// Values set by the creator itself, which runs the same file: only its id,
// spelt plainly, makes the child.
TEST(child_role, values_the_creator_sets)
{
    const std::wstring creator = creator_id();
    wchar_t hexadecimal[32];
    swprintf(hexadecimal, 32, L"0x%lx", std::stoul(creator));
    const struct {
        const char *name;
        const wchar_t *variable; // NULL: removed
        std::wstring value;
        int status;
    } cases[] = {
        {"the creator's id", parent_variable, creator, child_role_status},
        {"the creator's id after zeros", parent_variable, L"00" + creator, parent_role_status},
        {"absent", NULL, L"", parent_role_status},
        {"empty", parent_variable, L"", parent_role_status},
        {"plus sign", parent_variable, L"+" + creator, parent_role_status},
        {"leading blank", parent_variable, L" " + creator, parent_role_status},
        {"trailing blank", parent_variable, creator + L" ", parent_role_status},
        {"trailing text", parent_variable, creator + L"x", parent_role_status},
        {"hexadecimal", parent_variable, hexadecimal, parent_role_status},
        {"beyond 32 bits, same low bits", parent_variable, std::to_wstring(std::stoull(creator) + (1ull << 32)),
         parent_role_status},
        {"out of range", parent_variable, L"99999999999999999999", parent_role_status},
    };
    environment_guard guard(parent_variable);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetEnvironmentVariableW(parent_variable, c.variable == NULL ? NULL : c.value.c_str());
        EXPECT_EXIT(end_with_role(), ::testing::ExitedWithCode(c.status), "");
    }
}

// A value that names this process itself: a launcher that a caller started
// with its predicted id.
TEST(child_role, own_id_means_parent)
{
    environment_guard guard(parent_variable);
    EXPECT_EXIT(
        {
            SetEnvironmentVariableW(parent_variable, own_id().c_str());
            end_with_role();
        },
        ::testing::ExitedWithCode(parent_role_status), "");
}

// A live process of the same file, created before the death test's process,
// which did not create it: a running instance that a caller names.
// The sibling must have run far enough that its image path can be read, as
// a running instance's can: it repeats an empty selection of tests (output
// to the NUL device) and is stopped once its path reads.
static bool start_sibling(PROCESS_INFORMATION *sibling)
{
    wchar_t self[MAX_PATH + 1];
    DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return false;
    std::wstring line = L"\"" + std::wstring(self, length) + L"\" --gtest_repeat=-1 --gtest_filter=no.such_test";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, NULL);
    if (nul == INVALID_HANDLE_VALUE)
        return false;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    bool started = CreateProcessW(self, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, sibling) != 0;
    CloseHandle(nul);
    if (!started)
        return false;
    // Until the sibling's image can be read: tens of milliseconds under Wine;
    // a minute is only a hang guard for a loaded machine.
    wchar_t image[MAX_PATH + 1];
    for (int tries = 0; tries < 6000; tries++) {
        if (K32GetModuleFileNameExW(sibling->hProcess, NULL, image, MAX_PATH + 1) != 0 &&
            SuspendThread(sibling->hThread) != (DWORD)-1)
            return true;
        Sleep(10);
    }
    TerminateProcess(sibling->hProcess, 1);
    CloseHandle(sibling->hThread);
    CloseHandle(sibling->hProcess);
    *sibling = {};
    return false;
}

TEST(child_role, running_instance_that_is_not_the_creator_means_parent)
{
    PROCESS_INFORMATION sibling = {};
    std::wstring sibling_id = handed_down(L"MERVAX_UNIT_ROLE_SIBLING", [&] {
        return start_sibling(&sibling) ? std::to_wstring(sibling.dwProcessId) : std::wstring(L"not started");
    });
    ASSERT_NE(sibling_id, L"not started") << GetLastError();

    environment_guard guard(parent_variable);
    SetEnvironmentVariableW(parent_variable, sibling_id.c_str());
    EXPECT_EXIT(end_with_role(), ::testing::ExitedWithCode(parent_role_status), "");
    // The control: the creator's id, while the same processes run, makes the
    // child.
    SetEnvironmentVariableW(parent_variable, creator_id().c_str());
    EXPECT_EXIT(end_with_role(), ::testing::ExitedWithCode(child_role_status), "");

    if (sibling.hProcess != NULL) {
        TerminateProcess(sibling.hProcess, 1);
        CloseHandle(sibling.hThread);
        CloseHandle(sibling.hProcess);
    }
}

// The creator's id held by a process created after this one is a process
// that took the id over once the creator had ended; the same time is the
// creator's own. Creation times that cannot be read prove nothing.
TEST(child_role, creation_times)
{
    const struct {
        const char *name;
        decltype(&::GetProcessTimes) times;
        int64_t offset;
        int status;
    } cases[] = {
        {"created one tick after this process", shifted_process_times, 1, parent_role_status},
        {"created a second after this process", shifted_process_times, 10000000, parent_role_status},
        {"created in the same tick", shifted_process_times, 0, child_role_status},
        {"created a tick before", shifted_process_times, -1, child_role_status},
        {"times not readable", failing_process_times, 0, parent_role_status},
    };
    environment_guard guard(parent_variable);
    SetEnvironmentVariableW(parent_variable, creator_id().c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                named_process_offset = c.offset;
                system_calls.GetProcessTimes = c.times;
                end_with_role();
            },
            ::testing::ExitedWithCode(c.status), "");
    }
}
