#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/adaptive_link.hpp"
#include "audio/device_emit.hpp"
#include "audio/sample_ring.hpp"
#include "audio/variable_resampler.hpp"
#include "core/error.hpp"
#include "tolvane/dsp/drift_controller.hpp"
#include "tolvane/dsp/stereo_delay_line.hpp"

namespace tolvane::audio {

struct AdaptiveConfig {
    std::uint32_t stream_rate = 48000;  // of the ring's stereo frames
    std::uint32_t device_rate = 48000;
    std::uint16_t device_channels = 2;
    double target_ms = 10.0;
    // The multicast per-relay delay in samples, read once per buffer; null:
    // no delay line.
    std::shared_ptr<const std::atomic<std::size_t>> delay;
};

// The render of adaptive mode: it holds the latency of the newest audio at a
// target, whatever the sender's and the device's clocks do and however the
// network delivers.
//
// - The latency is measured every buffer: the frames in the ring, in the
//   resampler and in the device's queue, less the newest push, plus how long
//   that push has waited (AdaptiveLink's stamp). That is what the first frame
//   of the newest datagram will have waited when it is heard, so it does not
//   depend on where in the packet cycle the device happens to ask.
// - It starts silent and plays once the latency reaches the target
//   (prefill), fading in. Audio goes to the device as it comes, but for a
//   fade's worth kept back: when nothing new has come by the time the device
//   is down to its low water, that rest fades out and the queue fills again,
//   so an under-run leaves no latency behind.
// - A DriftController steers the resampler (stream rate to device rate)
//   within +-1000 ppm so the latency stays at the target.
// - More than the target plus a tolerance after a burst is dropped with a
//   short cross-fade, the oldest frames first; audio that waited through a
//   prefill is trimmed to the target before it fades in.
//
// Everything is allocated by create(); render() never allocates, locks or
// calls the system. Runs on the output thread alone.
class AdaptiveRender {
  public:
    static constexpr std::size_t kStepFrames = 256;
    // Fades: about 2 ms at 48 kHz.
    static constexpr std::size_t kFadeFrames = 96;
    // The device's queue below which a buffer is due without new audio, and
    // how much silence a prefill keeps queued above it.
    static constexpr double kLowWaterMs = 1.0;
    static constexpr double kPrefillStepMs = 5.0;

    static Result<AdaptiveRender> create(const AdaptiveConfig& config, RingConsumer consumer,
                                         std::shared_ptr<AdaptiveLink> link);

    // Renders into the start of `out` (room for whole device frames) what
    // the device should get now, and returns how many frames that is:
    // during a prefill silence up to a few ms of device queue; while playing
    // all the ring holds but a fade's worth; when the device's queue is down
    // to low_water_frames() with nothing new, that last fade's worth, faded
    // out. `device_queued`: frames the device still has to play (negative
    // when unknown); `now`: the time on the clock of AdaptiveLink's stamps.
    // The caller writes the frames, then sleeps until new audio comes or the
    // device's queue falls to low_water_frames().
    template <class Sample>
    std::size_t render(std::span<Sample> out, std::int64_t device_queued,
                       std::chrono::nanoseconds now) {
        const std::size_t frames = plan(out.size() / channels_, device_queued, now);
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(kStepFrames, frames - done);
            const std::span<float> stereo(stereo_.get(), 2 * n);
            step(stereo);
            emit(stereo, out.subspan(done * channels_, n * channels_));
            done += n;
        }
        return frames;
    }

    // The device's queue, in its frames, at which the caller must call again
    // even without new audio: enough to fade out and to wake in time.
    std::size_t low_water_frames() const { return static_cast<std::size_t>(low_water_); }

    // Waiting for the queue to fill (nothing but silence is coming out).
    bool prefilling() const { return state_ == State::Prefill; }
    // Silent frames rendered since the prefill began.
    std::uint64_t prefill_frames() const { return prefill_frames_; }
    // Stereo frames waiting in the ring.
    std::size_t ring_frames() { return consumer_.fill_frames(2); }
    // Forgets what the delay line holds (before a long rest).
    void clear_delay_line();
    double latency_frames() const { return latency_; }
    const dsp::DriftController& controller() const { return controller_; }

  private:
    enum class State : std::uint8_t { Prefill, Playing };

    AdaptiveRender(const AdaptiveConfig& config, RingConsumer consumer,
                   std::shared_ptr<AdaptiveLink> link, VariableResampler resampler);

    std::size_t plan(std::size_t capacity, std::int64_t device_queued,
                     std::chrono::nanoseconds now);
    double measure(std::int64_t device_queued, std::chrono::nanoseconds now);
    void start_playing();
    void step(std::span<float> stereo);
    std::size_t pull(std::span<float> stereo);
    void skip(std::size_t frames);
    void enter_prefill();
    void publish(double latency_frames);

    template <class Sample>
    void emit(std::span<const float> stereo, std::span<Sample> out) const {
        emit_to_device(stereo, out, channels_, std::span<float>(device_.get(), out.size()));
    }

    RingConsumer consumer_;
    std::shared_ptr<AdaptiveLink> link_;
    VariableResampler resampler_;
    dsp::DriftController controller_;
    std::optional<dsp::StereoDelayLine> line_;
    std::shared_ptr<const std::atomic<std::size_t>> delay_;
    std::unique_ptr<float[]> stereo_;   // kStepFrames stereo frames at the device rate
    std::unique_ptr<float[]> device_;   // kStepFrames device frames, for the S16 conversion
    std::unique_ptr<float[]> scratch_;  // kStepFrames stereo frames: skipped audio
    std::unique_ptr<float[]> xfade_;    // kFadeFrames stereo frames: the tail faded out
    std::uint16_t channels_;
    double stream_per_device_;  // stream frames per device frame
    double target_;             // stream frames
    double tolerance_;          // stream frames above the target before a drop
    double low_water_;          // device frames
    double prefill_level_;      // device frames
    State state_ = State::Prefill;
    double latency_ = 0.0;
    std::uint64_t prefill_frames_ = 0;
    bool end_this_buffer_ = false;  // the ring will not last: fade out, prefill
    std::size_t buffer_left_ = 0;   // device frames of the buffer not yet stepped
    std::size_t fade_in_pos_ = kFadeFrames;
    std::size_t drop_pending_ = 0;
    std::size_t xfade_len_ = 0;
    std::size_t xfade_pos_ = 0;
    std::chrono::nanoseconds drop_allowed_at_{0};
};

}  // namespace tolvane::audio
