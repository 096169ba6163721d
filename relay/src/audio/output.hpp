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
#include "audio/silence_count.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// What an output start gives a session: the playing stream (dropping it stops
// playback; its grant() is what the device took), the producer end of the
// ring the stream drains (default mode; adaptive mode's ring is empty) and,
// in adaptive mode, the render the receive path hands its frames to (on the
// output thread) and the figures it publishes; in the default mode, the
// silence the render played from a dry ring.
struct AudioOutput {
    OutputStream stream;
    RingProducer producer;
    std::shared_ptr<adaptive::AdaptiveRender> playout;       // null in the default mode
    std::shared_ptr<const adaptive::PlayoutStats> adaptive;  // null in the default mode
    std::shared_ptr<const SilenceCount> silence;             // null in adaptive mode
};

// Default mode: the ring is the whole jitter buffer (buffer_ms of device
// buffer, a ring of four times that), played as it comes; the stream plays
// at once. Adaptive mode: buffer_ms is the latency AdaptiveRender holds
// (with a tuner: the most it may choose), and the stream is paced: it starts
// once the session calls OutputStream::play(StreamFeed) with the socket its
// audio comes from.
enum class OutputMode : std::uint8_t { Default, Adaptive };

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

// Everything an output start needs, from the command line and from what the
// server or mixer sends.
struct OutputRequest {
    std::optional<std::string> device;  // as --device takes it; none: the system default
    std::uint32_t buffer_ms = 0;
    OutputMode mode = OutputMode::Default;
    // Adaptive mode with a target it chooses (`--buffer-ms auto`).
    std::optional<adaptive::TunerConfig> tuner{};
    // The stream's rate and channel count.
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Multicast: every frame passes through the render's own delay line.
    // Without a delay the ring plays plain, one ring sample per output
    // sample (adaptive: its stereo frames resampled and spread onto the
    // device).
    DelayedControl delayed;
};

// Selects the device, chooses how to open it, creates the ring and starts the
// stream: a fixed buffer from buffer_ms first, the device's default buffer
// if that is refused.
Result<AudioOutput> start_output(const OutputRequest& request);

}  // namespace tolvane::audio
