// What the payload end-to-end tests share: the launcher's payload messages,
// the probe library's bytes, and the checks of a run's streams and of what it
// left in its temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace payload_tests {

inline const std::string header_error = "Error, couldn't find attached data header.";
inline const std::string decode_error = "Error, couldn't decode attached data.";

// probe.dll's bytes, read once.
inline const std::string &probe_bytes()
{
    static const std::string bytes = e2e::read_file(e2e::probe_dll());
    return bytes;
}

// The probe as first entry, under its usual name.
inline e2e::payload::Entry probe_entry(uint32_t flags = 0)
{
    return {"probe.dll", probe_bytes(), flags};
}

// A fixed message of the launcher: on standard output with the launcher's
// line end, nothing on standard error, exit code 2.
inline void expect_stdout_failure(const e2e::RunResult &run, const std::string &message)
{
    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.out, message + std::string(e2e::line_end)) << run.describe();
    EXPECT_EQ(run.err, "") << run.describe();
    EXPECT_EQ(run.exit_code, 2u) << run.describe();
}

// The one target folder that the parent of run left in temp (it must be
// named after the parent's process id), or an empty path after a failure.
inline e2e::fs::path left_target(const e2e::fs::path &temp, const e2e::RunResult &run)
{
    auto folders = e2e::target_folders(temp);
    EXPECT_EQ(folders.size(), 1u) << "in " << temp << ": " << ::testing::PrintToString(e2e::list_folder(temp));
    if (folders.size() != 1)
        return {};
    EXPECT_TRUE(e2e::is_target_folder_name(folders[0].filename().string(), run.pid))
        << folders[0] << " for pid " << run.pid;
    return folders[0];
}

} // namespace payload_tests
