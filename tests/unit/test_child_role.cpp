// The child host's role decision: which creators a record naming a parent
// makes this process the child of, or another instance of the application.
// A death test runs in a process that this test program starts from its
// own file, so there the test program is a real creator with a real image:
// each case fills a record, and the death test's process ends with 3 for the
// child, 5 for an application instance and 4 for a refusal. That process
// runs the test from its start again, so the values it needs are the main
// process's, handed down.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <stdint.h>
#include <wchar.h>

#include <functional>
#include <string>

#include "launcher/child_role.h"
#include "paths/own_path.h"
#include "platform/system_calls.h"
#include "unit_support.h"

namespace {

const int child_role_status = 3, refused_status = 4, instance_status = 5;

int role_status(host_role role)
{
    return role == HOST_ROLE_CHILD ? child_role_status : role == HOST_ROLE_APPLICATION_INSTANCE ? instance_status
                                                                                             : refused_status;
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

// The death tests' creator: the main process, and its creation time.
std::wstring creator_id(void) { return handed_down(L"MERVAX_UNIT_ROLE_CREATOR", own_id); }

uint64_t creator_time(void)
{
    return std::stoull(handed_down(L"MERVAX_UNIT_ROLE_CREATOR_TIME", [] {
        uint64_t time = 0;
        own_creation_time(&time);
        return std::to_wstring(time);
    }));
}

// This executable's canonical path and folder, which are the creator's too.
std::wstring own_image(void) { return own_executable_path(true); }

std::wstring own_folder(void)
{
    std::wstring path = own_image();
    return path.substr(0, path.rfind(L'\\'));
}

// A record naming the creator as the parent, with its run folder elsewhere.
struct record {
    uint32_t pid;
    uint64_t created;
    std::wstring launcher_path;
    std::wstring run_folder;
};

record creator_record(void)
{
    return {(uint32_t)std::stoul(creator_id()), creator_time(), own_image(), L"C:\\no\\such\\run"};
}

[[noreturn]] void end_with_role(const record &r)
{
    const host_parent parent = {r.pid, r.created, r.launcher_path.c_str(), r.run_folder.c_str()};
    ExitProcess((UINT)role_status(decide_host_role(&parent)));
}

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

// Records that name the creator, and ones that differ from it in one field:
// only the parent's own id, creation time and image make the child, and a
// creator whose image lies in the run folder makes another instance.
TEST(child_role, records_against_the_creator)
{
    const struct {
        const char *name;
        std::function<void(record &)> change;
        int status;
    } cases[] = {
        {"the creator's own", [](record &) {}, child_role_status},
        {"another id", [](record &r) { r.pid += 4; }, refused_status},
        {"this process's own id", [](record &r) { r.pid = GetCurrentProcessId(); }, refused_status},
        {"a tick later", [](record &r) { r.created += 1; }, refused_status},
        {"a tick earlier", [](record &r) { r.created -= 1; }, refused_status},
        {"another launcher", [](record &r) { r.launcher_path += L"x"; }, refused_status},
        {"no id", [](record &r) { r.pid = 0; }, refused_status},
        {"the creator's image in the run folder",
         [](record &r) {
             r.pid += 4;
             r.run_folder = own_folder();
         },
         instance_status},
        {"a run folder that only begins as the image's folder",
         [](record &r) {
             r.pid += 4;
             r.run_folder = own_folder().substr(0, own_folder().size() - 1);
         },
         refused_status},
        {"a run folder of the image's own path",
         [](record &r) {
             r.pid += 4;
             r.run_folder = own_image();
         },
         refused_status},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        record r = creator_record();
        c.change(r);
        EXPECT_EXIT(end_with_role(r), ::testing::ExitedWithCode(c.status), "");
    }
}

// The environment decides nothing: the variable the launcher sets, naming
// the creator, leaves a record of another parent refused.
TEST(child_role, environment_is_not_read)
{
    environment_guard guard(L"MERVAX_ONEFILE_PARENT");
    SetEnvironmentVariableW(L"MERVAX_ONEFILE_PARENT", creator_id().c_str());
    record r = creator_record();
    r.pid += 4;
    EXPECT_EXIT(end_with_role(r), ::testing::ExitedWithCode(refused_status), "");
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

TEST(child_role, running_instance_that_is_not_the_creator_is_refused)
{
    PROCESS_INFORMATION sibling = {};
    std::wstring sibling_id = handed_down(L"MERVAX_UNIT_ROLE_SIBLING", [&] {
        return start_sibling(&sibling) ? std::to_wstring(sibling.dwProcessId) : std::wstring(L"not started");
    });
    ASSERT_NE(sibling_id, L"not started") << GetLastError();

    // The sibling runs the launcher's image and was created before this
    // process, but did not create it.
    std::wstring sibling_time = handed_down(L"MERVAX_UNIT_ROLE_SIBLING_TIME", [&] {
        FILETIME created, ended, kernel, user;
        if (sibling.hProcess == NULL || !GetProcessTimes(sibling.hProcess, &created, &ended, &kernel, &user))
            return std::wstring(L"0");
        return std::to_wstring(((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime);
    });
    record r = creator_record();
    r.pid = (uint32_t)std::stoul(sibling_id);
    r.created = std::stoull(sibling_time);
    EXPECT_EXIT(end_with_role(r), ::testing::ExitedWithCode(refused_status), "");
    // The control: the creator's record, while the same processes run, makes
    // the child.
    EXPECT_EXIT(end_with_role(creator_record()), ::testing::ExitedWithCode(child_role_status), "");

    if (sibling.hProcess != NULL) {
        TerminateProcess(sibling.hProcess, 1);
        CloseHandle(sibling.hThread);
        CloseHandle(sibling.hProcess);
    }
}

// The creator's id held by a process created after this one is a process
// that took the id over once the creator had ended, even with a record that
// names that time; the same tick is the creator's own. Creation times that
// cannot be read prove nothing.
TEST(child_role, creation_times)
{
    const struct {
        const char *name;
        decltype(&::GetProcessTimes) times;
        int64_t offset;
        int status;
    } cases[] = {
        {"created one tick after this process", shifted_process_times, 1, refused_status},
        {"created a second after this process", shifted_process_times, 10000000, refused_status},
        {"created in the same tick", shifted_process_times, 0, child_role_status},
        {"created a tick before", shifted_process_times, -1, child_role_status},
        {"times not readable", failing_process_times, 0, refused_status},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                named_process_offset = c.offset;
                record r = creator_record();
                uint64_t own = 0;
                own_creation_time(&own);
                // The record says what the shifted times will report.
                r.created = own + (uint64_t)c.offset;
                system_calls.GetProcessTimes = c.times;
                end_with_role(r);
            },
            ::testing::ExitedWithCode(c.status), "");
    }
}
