#pragma once

#include <atomic>
#include <cstdint>

namespace tolvane::audio::adaptive {

// What adaptive mode's render publishes for the statistics worker: plain
// relaxed atomics, written on the output thread only.
struct PlayoutStats {
    // The latency held (the tuner's choice with `--buffer-ms auto`), the
    // filtered latency of the audio played over the stream's timeline, and
    // the resampler's deviation from the nominal ratio.
    std::atomic<double> target_ms{0.0};
    std::atomic<double> queued_ms{0.0};
    std::atomic<double> ratio_ppm{0.0};
    // Concealment episodes (a datagram lost or not there in time), those of
    // them whose datagram came after all, and the frames concealed.
    std::atomic<std::uint64_t> concealments{0};
    std::atomic<std::uint64_t> late_concealments{0};
    std::atomic<std::uint64_t> concealed_frames{0};
    // Datagrams that came after their frames had played (dropped).
    std::atomic<std::uint64_t> late_datagrams{0};
    // Frames skipped and inserted to come back to the target.
    std::atomic<std::uint64_t> dropped_frames{0};
    std::atomic<std::uint64_t> stretched_frames{0};
    // Silence once the stream has stopped: runs and frames.
    std::atomic<std::uint64_t> silences{0};
    std::atomic<std::uint64_t> silence_frames{0};
};

static_assert(std::atomic<double>::is_always_lock_free);

}  // namespace tolvane::audio::adaptive
