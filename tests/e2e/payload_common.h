// What the payload end-to-end tests share: the launcher's payload messages,
// the probe library's bytes, and the checks of a run's streams and of what it
// left in its temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/blocks.h"
#include "tests/support/locations.h"
#include "tests/support/run_output.h"
#include "tests/support/test_folder.h"

namespace payload_tests {

inline const std::string header_error = "Error, couldn't find attached data header.";
inline const std::string decode_error = "Error, couldn't decode attached data.";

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
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
}

// The one target folder that the parent of run left in temp (it must be
// named after the parent's process id), or an empty path after a failure.
inline support::fs::path left_target(const support::fs::path &temp, const support::RunResult &run)
{
    auto folders = support::target_folders(temp);
    EXPECT_EQ(folders.size(), 1u) << "in " << temp << ": " << ::testing::PrintToString(support::list_folder(temp));
    if (folders.size() != 1)
        return {};
    EXPECT_TRUE(support::is_target_folder_name(folders[0].filename().string(), run.pid))
        << folders[0] << " for pid " << run.pid;
    return folders[0];
}

} // namespace payload_tests
