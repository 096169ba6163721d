#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>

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
};

// Fills the whole interleaved buffer it is given (as many frames as the
// device takes right now). The buffer is zero-filled when created and
// otherwise keeps what the previous call left in it. Runs on the stream's
// output thread.
template <class Sample>
using DataCallback = std::move_only_function<void(std::span<Sample>)>;
// A paced stream's render (adaptive mode): given room for whole frames and
// the frames the device still has queued (snd_pcm_delay; negative when it
// cannot tell), it renders into the start of the room what the device
// should get now and returns that many frames.
template <class Sample>
using PacedCallback = std::move_only_function<std::size_t(std::span<Sample>, std::int64_t)>;
// Told about each stream failure (underrun, suspend, a failed write); the
// stream keeps running. Runs on the stream's output thread.
using ErrorCallback = std::move_only_function<void(const Error&)>;

// Asked on the output thread after every rendered buffer: true when nothing
// but silence can come out until new audio arrives, so the device may rest
// (stopped, its thread asleep) until OutputStream::resume(). It must look at
// the ring afresh, as the stream asks it again after it has announced the rest.
using RestProbe = std::move_only_function<bool()>;

// How the output thread drives a stream, and in which sample format (float
// is FLOAT_LE, std::int16_t S16_LE).
//
// Driven by the device's periods: the thread waits until the device can take
// a period, then has the callback fill all the room there is.
template <class Sample>
struct PeriodRender {
    using SampleType = Sample;
    DataCallback<Sample> fill;
};
// Paced: the thread does not wait for the device's periods but for new audio
// (OutputStream::play(StreamFeed)), or for the device's queue to fall to
// `low_water()` frames (asked after each render), and writes what the
// callback renders then. The device starts with the first frame written.
template <class Sample>
struct PacedRender {
    using SampleType = Sample;
    PacedCallback<Sample> render;
    std::move_only_function<std::size_t() const> low_water;
};
using StreamRender = std::variant<PeriodRender<float>, PeriodRender<std::int16_t>,
                                  PacedRender<float>, PacedRender<std::int16_t>>;

// Opens `device` for playback in `render`'s sample format with `config` and
// starts its output thread, paused until OutputStream::play(). Fixed N, P
// periods: buffer of exactly N frames, period near N/P; Default: period near
// 25 ms, then buffer near 100 ms. avail_min is one period; the start
// threshold buffer - period, or the first frame for a paced stream.
Result<OutputStream> build_output_stream(const OutputDevice& device, const StreamConfig& config,
                                         StreamRender render, ErrorCallback error,
                                         RestProbe rest = {});

}  // namespace tolvane::audio::alsa
