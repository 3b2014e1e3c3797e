// The child's handle between the main thread and the console handler's
// thread: the parent's last two steps (launch_child, which waits for a real
// child, this program in the "exit" role, and cleanup_run) run while another
// thread runs the clean-up, as a console event would, at chosen moments: at
// once, while the child runs, and right when it ends. The system-call
// wrappers see every process handle handed out and every call that meets a
// closed one; each handle must be closed exactly once.
//
// Every wait here is bounded by a deadline far beyond what a loaded machine
// needs, never by a count of spins: a process start under Wine can take
// seconds when the machine is busy.
#include <windows.h>

#include <stdio.h>

#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/run_state.h"
#include "paths/text.h"
#include "tests/stress/call_watch.h"
#include "tests/stress/stress_support.h"

namespace {

// Iterations of the race; MERVAX_STRESS_ITERATIONS raises them for a long run.
const int default_iterations = 90;

enum race_moment { at_once, while_child_runs, when_child_ends, race_moments };

struct racer_state {
    HANDLE go, done;
    volatile bool stop;
    race_moment moment;
    bool through_handler; // console_control_handler(CTRL_C_EVENT), else cleanup_run
    bool after_publication; // while_child_runs: only once the handle is the clean-up's
    DWORD previous_child;
    unsigned spin;
    uint32_t handler_code; // what the handler would end the run with
    ULONGLONG clean_up_began, clean_up_ended;
};

// Generous bounds for a loaded two-core machine: a child's start, a clean-up
// with its 5-second grace, a racer's round.
const DWORD start_deadline_ms = 60000;
const DWORD round_deadline_ms = 120000;

// Until CreateProcessW has returned the next child.
void wait_for_new_child(const racer_state &state)
{
    ULONGLONG deadline = GetTickCount64() + start_deadline_ms;
    while (last_started_process_id() == state.previous_child && GetTickCount64() < deadline)
        Sleep(1);
}

// Until the main thread has handed the child's handle to the clean-up.
bool wait_for_published_child(void)
{
    ULONGLONG deadline = GetTickCount64() + start_deadline_ms;
    while (__atomic_load_n(&shared_run.child_process, __ATOMIC_ACQUIRE) == NULL) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(1);
    }
    return true;
}

DWORD WINAPI racer_body(void *argument)
{
    racer_state *state = static_cast<racer_state *>(argument);
    for (;;) {
        WaitForSingleObject(state->go, INFINITE);
        if (state->stop)
            return 0;
        if (state->moment == while_child_runs) {
            wait_for_new_child(*state);
            if (state->after_publication)
                wait_for_published_child();
            Sleep(10);
        } else if (state->moment == when_child_ends) {
            wait_for_new_child(*state);
            HANDLE own = OpenProcess(SYNCHRONIZE, FALSE, last_started_process_id());
            if (own != NULL) {
                WaitForSingleObject(own, round_deadline_ms);
                CloseHandle(own);
            }
            for (unsigned i = 0; i < state->spin; i++)
                SwitchToThread();
        }
        state->clean_up_began = GetTickCount64();
        if (state->through_handler)
            state->handler_code = interrupt_run(&shared_run);
        else
            cleanup_run(&shared_run);
        state->clean_up_ended = GetTickCount64();
        SetEvent(state->done);
    }
}

// The racer's thread for one test; stopped and waited for however the test
// ends, since it works on the test's state.
class racer_thread {
public:
    explicit racer_thread(race_moment moment, bool through_handler)
        : state_{CreateEventW(NULL, FALSE, FALSE, NULL), CreateEventW(NULL, FALSE, FALSE, NULL), false, moment,
                 through_handler, false, last_started_process_id(), 0, 0, 0, 0},
          thread_(CreateThread(NULL, 0, racer_body, &state_, 0, NULL))
    {
    }
    ~racer_thread()
    {
        state_.stop = true;
        SetEvent(state_.go);
        WaitForSingleObject(thread_, round_deadline_ms);
        CloseHandle(thread_);
        CloseHandle(state_.go);
        CloseHandle(state_.done);
    }
    racer_thread(const racer_thread &) = delete;
    racer_thread &operator=(const racer_thread &) = delete;
    bool started() const { return thread_ != NULL; }
    racer_state &state() { return state_; }

private:
    racer_state state_;
    HANDLE thread_;
};

int iterations(void)
{
    wchar_t text[16];
    DWORD length = GetEnvironmentVariableW(L"MERVAX_STRESS_ITERATIONS", text, ARRAYSIZE(text));
    int value = length > 0 && length < ARRAYSIZE(text) ? _wtoi(text) : 0;
    return value > 0 ? value : default_iterations;
}

void set_child_role(uint32_t code, DWORD sleep_ms)
{
    wchar_t role[64];
    swprintf(role, ARRAYSIZE(role), L"exit %lu %lu", (unsigned long)code, (unsigned long)sleep_ms);
    SetEnvironmentVariableW(STRESS_ROLE_VARIABLE, role);
}

void set_target(const std::wstring &folder)
{
    shared_run.target_directory[0] = 0;
    append_wide(shared_run.target_directory, folder.c_str(), ARRAY_UNITS(shared_run.target_directory));
}

// The parent's last two steps, as the run sequence takes them.
uint32_t launch_and_clean_up(void)
{
    // The child is this program, started as the parent starts its host.
    static wchar_t self[MAX_PATH + 1];
    if (self[0] == 0)
        GetModuleFileNameW(NULL, self, MAX_PATH + 1);
    uint32_t exit_code = launch_child(&shared_run, self, NULL);
    cleanup_run(&shared_run);
    return exit_code;
}

class ChildHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_handle_census();
        shared_run.cleanup_enabled = 0;
        shared_run.interrupted = 0;
        shared_run.child_exit = 0;
        shared_run.child_process = NULL;
    }
    void TearDown() override
    {
        SetEnvironmentVariableW(STRESS_ROLE_VARIABLE, NULL);
        set_handle_jitter(0);
        shared_run.cleanup_enabled = 0;
    }
};

TEST_F(ChildHandle, ClosedExactlyOnceWhateverMomentTheHandlerRuns)
{
    scratch_folder scratch;
    racer_thread racer(at_once, false);
    ASSERT_TRUE(racer.started());
    racer_state &state = racer.state();
    set_handle_jitter(40);

    const int count = iterations();
    const int warm_up = 3;
    DWORD handles_before = 0;
    SIZE_T committed_before = 0;
    for (int i = 0; i < count; i++) {
        if (i == warm_up) {
            handles_before = own_handle_count();
            committed_before = own_committed_bytes();
            ASSERT_GT(handles_before, 0u);
            ASSERT_GT(committed_before, 0u);
        }
        state.moment = static_cast<race_moment>(i % race_moments);
        state.through_handler = (i / race_moments) % 2 == 1;
        state.previous_child = last_started_process_id();
        state.spin = (unsigned)(i * 7) % 64;
        // Every third run also has a target directory to remove, so that the
        // two removals meet as well.
        std::wstring target = scratch.path() + L"\\run-" + std::to_wstring(i);
        bool with_folder = i % 3 == 0;
        if (with_folder) {
            CreateDirectoryW(target.c_str(), NULL);
            CreateDirectoryW((target + L"\\sub").c_str(), NULL);
            write_file(target + L"\\sub\\file.bin", "content");
        }
        set_target(target);
        shared_run.cleanup_enabled = with_folder ? 1 : 0;
        // Codes with the top bit set too: the whole 32 bits must come back.
        uint32_t code = i % 4 == 1 ? 0x80000000u + (uint32_t)i : 1000u + (uint32_t)i;
        set_child_role(code, state.moment == while_child_runs ? 60 : (DWORD)(i % 3));

        // Every run starts uninterrupted; a console event marks only its own.
        shared_run.interrupted = 0;
        shared_run.child_exit = 0;
        SetEvent(state.go);
        uint32_t result = launch_and_clean_up();
        ASSERT_EQ(WaitForSingleObject(state.done, round_deadline_ms), WAIT_OBJECT_0)
            << "the racer's clean-up did not return";

        const char *moment_names[] = {"at once", "while the child runs", "when the child ends"};
        SCOPED_TRACE(std::string("iteration ") + std::to_string(i) + ", handler ran " + moment_names[state.moment] +
                     (state.through_handler ? " (console handler)" : " (cleanup_run)"));
        if (state.through_handler && state.moment == at_once) {
            // A console event before the start: no child is started at all.
            EXPECT_TRUE(result == code || result == TERMINATED_CHILD_STATUS) << result;
        } else {
            EXPECT_EQ(result, code);
        }
        EXPECT_EQ(shared_run.child_process, (HANDLE)NULL);
        if (state.through_handler) {
            EXPECT_EQ(state.handler_code, result) << "the handler would end the run with another code";
        }
        handle_census census = take_handle_census();
        ASSERT_EQ(census.invalid_uses, 0) << census.first_fault;
        ASSERT_EQ(census.live, 0) << "process handles left open: " << census.created << " handed out, "
                                  << census.closed << " closed";
        if (with_folder) {
            EXPECT_FALSE(path_exists(target)) << "the target directory stays";
        }
    }
    // The per-run work keeps nothing: no handle and no memory piles up.
    DWORD handles_after = own_handle_count();
    SIZE_T committed_after = own_committed_bytes();
    EXPECT_EQ(handles_after, handles_before) << "handles of this process after " << count - warm_up << " runs";
    EXPECT_LT(committed_after, committed_before + 256 * 1024)
        << "committed bytes " << committed_before << " -> " << committed_after;
}

// The grace runs out: the handler's clean-up terminates the child, the main
// thread's wait returns, and neither uses the handle the other closed. The
// handler runs once the child's handle is the clean-up's (a handler that
// came between the child's start and that moment would find no child to end,
// which is what once made this case read the child's own exit code after it
// had slept to its end); the child sleeps far longer than any margin, so that
// only its termination can end it in time.
TEST_F(ChildHandle, ChildOutlivingTheGraceIsTerminatedByTheHandlerAlone)
{
    racer_thread racer(while_child_runs, true);
    ASSERT_TRUE(racer.started());
    racer_state &state = racer.state();
    state.handler_code = 0;
    state.after_publication = true;
    const DWORD child_sleep_ms = 120000;
    set_child_role(7, child_sleep_ms);

    SetEvent(state.go);
    uint32_t result = launch_and_clean_up();
    ASSERT_EQ(WaitForSingleObject(state.done, round_deadline_ms), WAIT_OBJECT_0);

    EXPECT_EQ(result, TERMINATED_CHILD_STATUS);
    EXPECT_EQ(state.handler_code, TERMINATED_CHILD_STATUS);
    ULONGLONG handler_ms = state.clean_up_ended - state.clean_up_began;
    EXPECT_GE(handler_ms, 4900u) << "the child is given 5 seconds";
    EXPECT_LT(handler_ms, child_sleep_ms / 2) << "and then terminated";
    handle_census census = take_handle_census();
    EXPECT_EQ(census.invalid_uses, 0) << census.first_fault;
    EXPECT_EQ(census.live, 0);
}

} // namespace
