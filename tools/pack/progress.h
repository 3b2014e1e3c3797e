// The progress line while compressing: files, bytes, rate and time left,
// rewritten in place on standard error. Only for a terminal.
#pragma once

#include <chrono>
#include <cstdint>

class progress_line {
public:
    progress_line(bool enabled, uint64_t total_files, uint64_t total_bytes);
    ~progress_line();
    void update(uint64_t files_done, uint64_t bytes_done);
    void finish();

private:
    bool enabled_, shown_ = false;
    uint64_t total_files_, total_bytes_;
    std::chrono::steady_clock::time_point start_, last_;
};
