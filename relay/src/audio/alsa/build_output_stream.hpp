#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "audio/alsa/output_device.hpp"
#include "audio/buffer_request.hpp"
#include "audio/output_stream.hpp"
#include "core/error.hpp"

namespace tolvane::audio::alsa {

// What a stream is opened with: interleaved frames at exactly this rate and
// channel count.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    BufferRequest buffer;
    // When set, the output thread stores here, right before each data
    // callback, the frames the device still has queued (snd_pcm_delay; -1
    // when it cannot tell), for a callback that steers by it.
    std::shared_ptr<std::atomic<std::int64_t>> device_queue;
    // Write whole periods only, so the device's queue stays on its period
    // grid and every period wakes the thread: with two periods, a buffer cut
    // a few frames longer would leave the next wake-up one period late.
    bool whole_periods = false;
};

// Fills the whole interleaved buffer it is given (as many frames as the
// device takes right now). The buffer is zero-filled when created and
// otherwise keeps what the previous call left in it. Runs on the stream's
// output thread.
template <class Sample>
using DataCallback = std::move_only_function<void(std::span<Sample>)>;
// Told about each stream failure (underrun, suspend, a failed write); the
// stream keeps running. Runs on the stream's output thread.
using ErrorCallback = std::move_only_function<void(const Error&)>;

// Asked on the output thread after every rendered buffer: true when nothing
// but silence can come out until new audio arrives, so the device may rest
// (stopped, its thread asleep) until OutputStream::resume(). It must look at
// the ring afresh, as the stream asks it again after it has announced the rest.
using RestProbe = std::move_only_function<bool()>;

// Opens `device` for FLOAT_LE (or S16_LE) playback with `config` and starts
// its output thread, paused until OutputStream::play(). Fixed N, P periods:
// buffer of exactly N frames, period near N/P; Default: period near 25 ms, then buffer
// near 100 ms. avail_min is one period, the start threshold buffer - period.
Result<OutputStream> build_output_stream(const OutputDevice& device, const StreamConfig& config,
                                         DataCallback<float> data, ErrorCallback error,
                                         RestProbe rest = {});
Result<OutputStream> build_output_stream_s16(const OutputDevice& device, const StreamConfig& config,
                                             DataCallback<std::int16_t> data, ErrorCallback error,
                                             RestProbe rest = {});

}  // namespace tolvane::audio::alsa
