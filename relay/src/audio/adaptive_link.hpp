#pragma once

#include <atomic>
#include <cstdint>

namespace tolvane::audio {

// What the three parties of an adaptive session share, all lock-free: the
// receive worker stamps every push, the render reads the stamp to know how
// long the newest audio has waited and publishes its figures, and the
// statistics worker reads those.
struct AdaptiveLink {
    // Receive worker: the CLOCK_MONOTONIC time (ns) of the newest push and
    // its frame count; -1 before the first.
    std::atomic<std::int64_t> last_push_ns{-1};
    std::atomic<std::uint32_t> last_push_frames{0};
    // Receive worker: lost datagrams filled in, and the frames that took.
    std::atomic<std::uint64_t> concealed_gaps{0};
    std::atomic<std::uint64_t> concealed_frames{0};

    // Render: the filtered latency of the newest audio (ms) and the
    // resampler's deviation from the nominal ratio (ppm).
    std::atomic<double> queued_ms{0.0};
    std::atomic<double> ratio_ppm{0.0};
    // Render: times the queue ran dry (faded out, filled again), and frames
    // it dropped to come back to its target.
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> dropped_frames{0};

    double target_ms = 0.0;  // set before the session's threads start
};

static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

}  // namespace tolvane::audio
