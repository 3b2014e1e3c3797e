// What the payload end-to-end tests share: the launcher's payload messages,
// the probe library's bytes, and the checks of a run's streams and of the
// target folder that a failure names.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/blocks.h"
#include "tests/support/failure_lines.h"
#include "tests/support/locations.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace payload_tests {

inline const std::string header_error = support::failure_text(FAILURE_PAYLOAD_HEADER);
inline const std::string decode_error = support::failure_text(FAILURE_PAYLOAD_DECODE);

// probe.dll's bytes, read once.
inline const std::string &probe_bytes()
{
    static const std::string bytes = support::read_file(support::probe_dll());
    return bytes;
}

// The probe as first entry, under its usual name.
inline support::payload::Entry probe_entry(uint32_t flags = 0)
{
    return {"probe.dll", probe_bytes(), flags};
}

// A fixed message of the launcher: on standard output with the launcher's
// line end, nothing on standard error, exit code 2.
inline void expect_stdout_failure(const support::RunResult &run, const std::string &message)
{
    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.out, message + std::string(support::line_end)) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(run.exit_code, FAILURE_EXIT_CODE) << run.describe();
}

// The open failure of run names `name` inside a target folder of the run's
// parent in temp, its exit code is 2, and nothing is left in temp.
inline void expect_open_failure_in_target(const support::RunResult &run, const support::fs::path &temp,
                                          const std::string &name)
{
    std::string path = support::open_failure_path(run.err);
    std::string folder_start = support::windows_path(temp) + "\\";
    std::string name_end = "\\" + name;
    ASSERT_TRUE(path.size() > folder_start.size() + name_end.size() && path.rfind(folder_start, 0) == 0 &&
                path.compare(path.size() - name_end.size(), name_end.size(), name_end) == 0)
        << run.describe();
    std::string folder = path.substr(folder_start.size(), path.size() - folder_start.size() - name_end.size());
    EXPECT_TRUE(support::is_target_folder_name(folder, run.pid)) << folder << " for pid " << run.pid;
    EXPECT_EQ(run.out, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
    EXPECT_EQ(support::list_folder(temp), std::vector<std::string>{}) << "the run's folder stays behind";
}

} // namespace payload_tests
