#pragma once

#include <cstdint>
#include <optional>

namespace tolvane::stats {

// What adaptive mode adds to a reading: the latency it holds and how.
struct AdaptiveReading {
    double target_ms = 0;         // the tuner's choice with --buffer-ms auto
    double queued_ms = 0;         // filtered latency over the stream's timeline
    double ratio_ppm = 0;         // the resampler's deviation from the nominal ratio
    std::uint64_t underruns = 0;  // the device under-ran
    std::uint64_t concealments = 0;
    std::uint64_t late_concealments = 0;  // of them, the datagram came after all
    std::uint64_t concealed_frames = 0;
    std::uint64_t late_datagrams = 0;  // came after their frames played
    std::uint64_t dropped_frames = 0;
    std::uint64_t stretched_frames = 0;
    std::uint64_t silences = 0;  // the stream stopped: runs of silence
    std::uint64_t silence_frames = 0;
};

// One reading of a session's statistics: the receive worker's counters and
// the output's share (under-runs, queue fill). How each is shown is in
// stats/fields.hpp.
struct Reading {
    std::uint64_t packets = 0;
    std::uint64_t drops = 0;
    std::uint64_t ring_full_frames = 0;
    std::uint64_t lost = 0;
    std::uint64_t late = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t garbage = 0;
    std::uint64_t underruns = 0;
    // Default mode: frames of silence played because the queue had run dry,
    // and the runs of them.
    std::uint64_t silence_frames = 0;
    std::uint64_t silences = 0;
    std::uint64_t queue_fill_frames = 0;      // a gauge: frames waiting in the ring
    std::uint32_t sample_rate = 0;            // of the queued frames; 0 before a stream
    std::optional<AdaptiveReading> adaptive;  // adaptive mode only
};

}  // namespace tolvane::stats
