#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/output_stream.hpp"
#include "audio/sample_ring.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// What an output start gives a session: the playing stream (dropping it stops
// playback; its grant() is what the device took) and the producer end of the
// ring the stream drains.
struct AudioOutput {
    OutputStream stream;
    RingProducer producer;
};

// Unicast output: the server's rate and channel count, one ring sample per
// output sample.
Result<AudioOutput> start_output(const std::optional<std::string>& device,
                                 std::uint32_t sample_rate, std::uint16_t channels,
                                 std::uint32_t buffer_ms);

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
                                         std::uint32_t buffer_ms, DelayedControl control);

}  // namespace tolvane::audio
