#pragma once

#include <cstdint>
#include <functional>

namespace tolvane::sim {

struct PacingOptions {
    std::uint32_t sample_rate;
    std::uint32_t frames_per_packet;
    // Each packet leaves a random 0..jitter_ms later than its deadline (the
    // deadlines themselves stay on the grid, so jitter never adds drift).
    std::uint32_t jitter_ms = 0;
};

// Calls send(n) for packet n = 0, 1, 2 ... in real time, one packet period
// apart on absolute CLOCK_MONOTONIC deadlines, until keep_going() is false.
// While active() is false no packet is sent and the stream pauses; it resumes
// on a fresh deadline grid. A stream that falls more than 200 ms behind
// (the machine stalled) skips ahead instead of sending a burst.
void run_paced(const PacingOptions& options, const std::function<bool()>& keep_going,
               const std::function<bool()>& active, const std::function<void(std::uint64_t)>& send);

}  // namespace tolvane::sim
