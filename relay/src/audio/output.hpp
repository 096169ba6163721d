#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/adaptive/adaptive_render.hpp"
#include "audio/adaptive/playout_stats.hpp"
#include "audio/output_stream.hpp"
#include "audio/sample_ring.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// What an output start gives a session: the playing stream (dropping it stops
// playback; its grant() is what the device took), the producer end of the
// ring the stream drains (default mode; adaptive mode's ring is empty) and,
// in adaptive mode, the render the receive path hands its frames to (on the
// output thread) and the figures it publishes.
struct AudioOutput {
    OutputStream stream;
    RingProducer producer;
    std::shared_ptr<adaptive::AdaptiveRender> playout;       // null in the default mode
    std::shared_ptr<const adaptive::PlayoutStats> adaptive;  // null in the default mode
};

// Default mode: the ring is the whole jitter buffer (buffer_ms of device
// buffer, a ring of four times that), played as it comes; the stream plays
// at once. Adaptive mode: buffer_ms is the latency AdaptiveRender holds
// (or, with a tuner, the one it chooses), and the stream is paced: it starts
// once the session calls OutputStream::play(StreamFeed) with the socket its
// audio comes from.
enum class OutputMode : std::uint8_t { Default, Adaptive };
using AutoTarget = std::optional<adaptive::TunerConfig>;

// Unicast output: the server's rate and channel count, one ring sample per
// output sample (adaptive: the ring's stereo frames resampled and spread onto
// the device).
Result<AudioOutput> start_output(const std::optional<std::string>& device,
                                 std::uint32_t sample_rate, std::uint16_t channels,
                                 std::uint32_t buffer_ms, OutputMode mode = OutputMode::Default,
                                 const AutoTarget& tuner = {});

// What the multicast render reads from the control plane.
using DelayHandle = std::shared_ptr<const std::atomic<std::size_t>>;
using BusHandle = std::shared_ptr<const std::atomic<std::uint8_t>>;
struct DelayedControl {
    DelayHandle delay;  // in samples, read once per buffer
    // The assigned bus; while it is 0 (no audio expected) the device rests
    // once the ring is empty and the delay line holds only silence, until
    // OutputStream::resume(). Null: never rests.
    BusHandle bus;
};

// Multicast output: 48000 Hz stereo requested; every frame passes through the
// render callback's own delay line.
Result<AudioOutput> start_delayed_output(const std::optional<std::string>& device,
                                         std::uint32_t buffer_ms, DelayedControl control,
                                         OutputMode mode = OutputMode::Default,
                                         const AutoTarget& tuner = {});

}  // namespace tolvane::audio
