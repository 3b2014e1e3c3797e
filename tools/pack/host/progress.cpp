// Progress line: drawn by a thread of its own every 250 ms from what the
// packer last reported, cleared when done.
#include "tools/pack/host/progress.h"

#include <cstdio>

// Shows how far compression has come by sharing a few numbers between two threads. The packer's
// thread stores counts through update() and compressed(), and the ticker thread loads them in
// draw(), so neither waits for the other. When disabled, the ticker never starts and finish()
// returns at once. The destructor calls finish() too, which does nothing the second time.
progress_line::progress_line(bool enabled, uint64_t total_files, uint64_t total_bytes)
    : enabled_(enabled), total_files_(total_files), total_bytes_(total_bytes), start_(std::chrono::steady_clock::now())
{
    if (!enabled_)
        return;
    ticker_.start([this] { draw(); }, 250);
}

progress_line::~progress_line() { finish(); }

void progress_line::update(uint64_t files_done, uint64_t)
{
    files_.store(files_done, std::memory_order_relaxed);
}

void progress_line::compressed(uint64_t bytes) { compressed_.store(bytes, std::memory_order_relaxed); }

// On the ticker thread only.
void progress_line::draw()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const uint64_t bytes_done = compressed_.load(std::memory_order_relaxed);
    const double done = static_cast<double>(bytes_done), total = static_cast<double>(total_bytes_);
    // The average since construction, not the current speed.
    const double rate = seconds > 0 ? done / seconds : 0;
    char left[32] = "--:--";
    if (rate > 0 && bytes_done > 0) {
        // Adding 0.5 rounds to whole seconds: 25 of 100 MB done in 10 s gives 2.5 MB/s and shows
        // 0:30.
        const long remaining = static_cast<long>((total - done) / rate + 0.5);
        snprintf(left, sizeof left, "%ld:%02ld", remaining / 60, remaining % 60);
    }
    // The escape at the end erases what a longer earlier line left behind.
    fprintf(stderr, "\rcompressing: %llu/%llu files, %.1f/%.1f MB compressed, %.1f MB/s, %s left \033[K",
            static_cast<unsigned long long>(files_.load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(total_files_), done / 1e6, total / 1e6, rate / 1e6, left);
    fflush(stderr);
    shown_ = true;
}

void progress_line::finish()
{
    if (!ticker_.running())
        return;
    // The ticker stops before shown_ is read, since draw() writes that plain bool on the other
    // thread.
    ticker_.stop();
    if (shown_) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
        shown_ = false;
    }
}
