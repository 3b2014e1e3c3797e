// The progress line while compressing: files read, bytes the compressor has
// worked through, rate and time left, rewritten in place on standard error
// four times a second, also while the compressor holds the packer's thread
// for seconds at a time. Only for a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tools/pack/host/host_files.h"

class progress_line {
public:
    progress_line(bool enabled, uint64_t total_files, uint64_t total_bytes);
    ~progress_line();
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    void update(uint64_t files_done, uint64_t bytes_read);
    void compressed(uint64_t bytes); // input bytes that the compressor has worked through
    void finish();

private:
    void draw();

    bool enabled_, shown_ = false;
    uint64_t total_files_, total_bytes_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> files_{0}, compressed_{0};
    periodic_task ticker_; // the only caller of draw()
};
