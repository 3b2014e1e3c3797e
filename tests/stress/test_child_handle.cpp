// The child's handle between the main thread and the console handler's
// thread: launch_child waits for a real child (this program in the "exit"
// role) while another thread runs the clean-up, as a console event would,
// at chosen moments: at once, while the child runs, and right when it ends.
// The import-table wrappers see every process handle handed out and every
// call that meets a closed one; each handle must be closed exactly once.
#include <windows.h>

#include <stdio.h>

#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/run_sequence.h"
#include "paths/text.h"
#include "tests/stress/import_hooks.h"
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
    DWORD previous_child;
    unsigned spin;
    BOOL handler_result;
};

void wait_for_new_child(const racer_state &state)
{
    for (int i = 0; i < 20000 && last_started_process_id() == state.previous_child; i++)
        Sleep(0);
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
            Sleep(10);
        } else if (state->moment == when_child_ends) {
            wait_for_new_child(*state);
            HANDLE own = OpenProcess(SYNCHRONIZE, FALSE, last_started_process_id());
            if (own != NULL) {
                WaitForSingleObject(own, 10000);
                CloseHandle(own);
            }
            for (unsigned i = 0; i < state->spin; i++)
                SwitchToThread();
        }
        if (state->through_handler)
            state->handler_result = console_control_handler(CTRL_C_EVENT);
        else
            cleanup_run();
        SetEvent(state->done);
    }
}

// The racer's thread for one test; stopped and waited for however the test
// ends, since it works on the test's state.
class racer_thread {
public:
    explicit racer_thread(race_moment moment, bool through_handler)
        : state_{CreateEventW(NULL, FALSE, FALSE, NULL), CreateEventW(NULL, FALSE, FALSE, NULL), false, moment,
                 through_handler, last_started_process_id(), 0, FALSE},
          thread_(CreateThread(NULL, 0, racer_body, &state_, 0, NULL))
    {
    }
    ~racer_thread()
    {
        state_.stop = true;
        SetEvent(state_.go);
        WaitForSingleObject(thread_, 30000);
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
    target_directory[0] = 0;
    append_wide(target_directory, folder.c_str(), ARRAY_UNITS(target_directory));
}

class ChildHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_handle_census();
        cleanup_enabled = 0;
        run_interrupted = 0;
        child_process = NULL;
    }
    void TearDown() override
    {
        SetEnvironmentVariableW(STRESS_ROLE_VARIABLE, NULL);
        set_handle_jitter(0);
        cleanup_enabled = 0;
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
        cleanup_enabled = with_folder ? 1 : 0;
        // Codes with the top bit set too: the whole 32 bits must come back.
        uint32_t code = i % 4 == 1 ? 0x80000000u + (uint32_t)i : 1000u + (uint32_t)i;
        set_child_role(code, state.moment == while_child_runs ? 60 : (DWORD)(i % 3));

        // Every run starts uninterrupted; a console event marks only its own.
        run_interrupted = 0;
        SetEvent(state.go);
        uint32_t result = launch_child();
        ASSERT_EQ(WaitForSingleObject(state.done, 20000), WAIT_OBJECT_0) << "the racer's clean-up did not return";

        const char *moment_names[] = {"at once", "while the child runs", "when the child ends"};
        SCOPED_TRACE(std::string("iteration ") + std::to_string(i) + ", handler ran " + moment_names[state.moment] +
                     (state.through_handler ? " (console handler)" : " (cleanup_run)"));
        if (state.through_handler && state.moment == at_once) {
            // A console event before the start: no child is started at all.
            EXPECT_TRUE(result == code || result == TERMINATED_CHILD_STATUS) << result;
        } else {
            EXPECT_EQ(result, code);
        }
        EXPECT_EQ(child_process, (HANDLE)NULL);
        if (state.through_handler) {
            EXPECT_FALSE(state.handler_result) << "the event goes on to the next handler";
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
// thread's wait returns, and neither uses the handle the other closed.
TEST_F(ChildHandle, ChildOutlivingTheGraceIsTerminatedByTheHandlerAlone)
{
    racer_thread racer(while_child_runs, true);
    ASSERT_TRUE(racer.started());
    racer_state &state = racer.state();
    state.handler_result = TRUE;
    set_child_role(7, 30000);

    DWORD started = GetTickCount();
    SetEvent(state.go);
    uint32_t result = launch_child();
    DWORD elapsed = GetTickCount() - started;
    ASSERT_EQ(WaitForSingleObject(state.done, 20000), WAIT_OBJECT_0);

    EXPECT_EQ(result, TERMINATED_CHILD_STATUS);
    EXPECT_FALSE(state.handler_result);
    EXPECT_GE(elapsed, 4900u) << "the child is given 5 seconds";
    EXPECT_LT(elapsed, 9000u) << "and then terminated";
    handle_census census = take_handle_census();
    EXPECT_EQ(census.invalid_uses, 0) << census.first_fault;
    EXPECT_EQ(census.live, 0);
}

} // namespace
