// Progress line: at most ten updates a second, cleared when done.
#include "progress.h"

#include <cstdio>

// Draws a throttled status line on standard error and wipes it at the end. last_ starts a second
// in the past, so the first update is drawn at once. finish does nothing unless a line is showing,
// so the explicit call and the one from the destructor can both run, and an exception clears the
// line too.
progress_line::progress_line(bool enabled, uint64_t total_files, uint64_t total_bytes)
    : enabled_(enabled), total_files_(total_files), total_bytes_(total_bytes),
      start_(std::chrono::steady_clock::now()), last_(start_ - std::chrono::seconds(1))
{
}

progress_line::~progress_line() { finish(); }

void progress_line::update(uint64_t files_done, uint64_t bytes_done)
{
    if (!enabled_)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100))
        return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double done = static_cast<double>(bytes_done), total = static_cast<double>(total_bytes_);
    double rate = seconds > 0 ? done / seconds : 0;
    char left[32] = "--:--";
    if (rate > 0 && bytes_done > 0) {
        // Uses the average rate since the start: 750 MB left at 10 MB/s is 75 seconds, shown as
        // 1:15.
        long remaining = static_cast<long>((total - done) / rate + 0.5);
        snprintf(left, sizeof left, "%ld:%02ld", remaining / 60, remaining % 60);
    }
    fprintf(stderr, "\rcompressing: %llu/%llu files, %.1f/%.1f MB, %.1f MB/s, %s left \033[K",
            static_cast<unsigned long long>(files_done), static_cast<unsigned long long>(total_files_), done / 1e6,
            total / 1e6, rate / 1e6, left);
    fflush(stderr);
    shown_ = true;
}

void progress_line::finish()
{
    if (shown_) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
        shown_ = false;
    }
}
