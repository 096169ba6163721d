#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/adaptive/arrival_timeline.hpp"
#include "audio/adaptive/concealer.hpp"
#include "audio/adaptive/fade.hpp"
#include "audio/adaptive/playout_buffer.hpp"
#include "audio/adaptive/playout_stats.hpp"
#include "audio/adaptive/target_tuner.hpp"
#include "audio/device_emit.hpp"
#include "audio/variable_resampler.hpp"
#include "core/error.hpp"
#include "tolvane/dsp/drift_controller.hpp"
#include "tolvane/dsp/stereo_delay_line.hpp"

namespace tolvane::audio::adaptive {

struct AdaptiveConfig {
    std::uint32_t stream_rate = 48000;
    std::uint32_t device_rate = 48000;
    std::uint16_t device_channels = 2;
    double target_ms = 10.0;             // a fixed target
    std::optional<TunerConfig> tuner{};  // or one the relay chooses
    // The multicast per-relay delay in samples, read once per buffer; null:
    // no delay line.
    std::shared_ptr<const std::atomic<std::size_t>> delay;
};

// Adaptive mode's playout, on the output thread, which also receives: the
// receive path hands each datagram's frames to take(), which files them at
// their place in the stream; render() gives the device what it should play.
//
// - The latency held is that of each frame over the stream's own timeline
//   (ArrivalTimeline: when the frame should have come by the sender's
//   clock), from the moment it is due to the moment the device plays it. A
//   late or lost datagram does not move that timeline, so the drift
//   controller steering the resampler sees only the clocks' difference.
// - Everything that has come goes to the device at once (up to the target
//   and a datagram): the device's queue rides out a late wake-up. When the
//   next frame is missing, a concealment (Concealer) plays in its place once
//   the device is down to its low water (the datagram may still come until
//   then), or to the hole water when a later datagram has come; a datagram
//   that comes after its frames played is dropped and counted. After
//   kStopMs of concealment the stream counts as stopped: silence, and a new
//   start on the next datagram.
// - Off the target by more than a tolerance, the render drops whole pitch
//   periods with a cross-fade, or inserts them through the concealer.
// - `--buffer-ms auto`: a TargetTuner fed with every arrival's lateness and
//   every late wake-up picks the target.
//
// Everything is allocated by create(); take() and render() never allocate,
// lock or call the system.
class AdaptiveRender {
  public:
    static constexpr std::size_t kStepFrames = 256;
    static constexpr double kLowWaterMs = 1.0;
    // A hole with audio after it is a datagram most likely lost: it is
    // concealed from this much left in the device (at most half the
    // target), so that the device is not run down to the low water and
    // then needs a wake-up on time to the ms.
    static constexpr double kHoleWaterMs = 3.0;
    // Concealment is played this much at a time while a datagram may still
    // come, so that it can take over again as soon as it does.
    static constexpr double kConcealStepMs = 2.0;
    // Silence while idle goes this much at a time.
    static constexpr double kIdleStepMs = 5.0;
    static constexpr double kStopMs = 500.0;
    // Datagrams that keep coming late this long mean the path got longer:
    // the timeline starts again from them.
    static constexpr double kLateStreakMs = 60.0;
    static constexpr int kLateStreakDatagrams = 3;

    static Result<AdaptiveRender> create(const AdaptiveConfig& config,
                                         std::shared_ptr<PlayoutStats> stats);

    // A datagram's frames (size() and operator[] with .left and .right,
    // 16-bit), its sequence number `seq` (datagrams of one length, numbered
    // one up each), came at `now_ns` (the clock of render()'s `now_ns`).
    template <class Frames>
    void take(const Frames& frames, std::uint32_t seq, std::int64_t now_ns) {
        if (frames.size() == 0)
            return;
        const std::int64_t pos = place(frames.size(), seq, now_ns);
        if (pos + static_cast<std::int64_t>(frames.size()) <= read_pos_)
            return;
        constexpr float kScale = 1.0f / 32768.0f;
        const std::int64_t floor = std::max(read_pos_, pos);
        const std::size_t stored =
            buffer_.store(pos, frames.size(), floor, [&](std::size_t i, float& l, float& r) {
                l = static_cast<float>(frames[i].left) * kScale;
                r = static_cast<float>(frames[i].right) * kScale;
            });
        write_end_ = std::max(write_end_, pos + static_cast<std::int64_t>(frames.size()));
        const auto playable = static_cast<std::size_t>(
            std::max<std::int64_t>(pos + static_cast<std::int64_t>(frames.size()) - floor, 0));
        if (stored < playable)
            stats_->dropped_frames.fetch_add(playable - stored, std::memory_order_relaxed);
    }

    // Renders into the start of `out` (room for whole device frames) what
    // the device should get now and returns how many frames that is.
    // `device_queued`: frames the device still has to play (negative when
    // unknown). The caller writes them and calls again when a datagram comes
    // or the device's queue is down to low_water_frames().
    template <class Sample>
    std::size_t render(std::span<Sample> out, std::int64_t device_queued, std::int64_t now_ns) {
        const std::size_t frames = plan(out.size() / channels_, device_queued, now_ns);
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t n = std::min(kStepFrames, frames - done);
            const std::span<float> stereo(stereo_.get(), 2 * n);
            const std::size_t got =
                resampler_.render(stereo, [this](std::span<float> in) { return pull(in); });
            emit(stereo.first(2 * got), out.subspan(done * channels_, got * channels_));
            done += got;
            if (got < n)
                break;
        }
        idle_frames_ = state_ == State::Idle ? idle_frames_ + done : 0;
        return done;
    }

    // Device frames at which the caller wakes up to render again, whatever
    // came: the low water, or the hole water when the next frame is missing
    // and a later one has come.
    std::size_t low_water_frames() const {
        return static_cast<std::size_t>(hole_ahead() ? hole_water() : low_water_);
    }

    // Waiting for a stream (none yet, or it stopped): what plays is silence.
    bool idle() const { return state_ == State::Idle; }
    // Device frames rendered since it last went idle.
    std::uint64_t idle_frames() const { return idle_frames_; }
    // Frames that came and are still to play.
    bool holds_audio() const { return write_end_ > read_pos_; }
    // Forgets what the delay line holds (before a long rest).
    void clear_delay_line();

  private:
    enum class State : std::uint8_t { Idle, Playing };

    AdaptiveRender(const AdaptiveConfig& config, std::shared_ptr<PlayoutStats> stats,
                   VariableResampler resampler, std::size_t capacity);

    std::int64_t place(std::size_t frames, std::uint32_t seq, std::int64_t now_ns);
    void late_datagram(std::int64_t pos, std::int64_t now_ns);
    std::size_t plan(std::size_t capacity, std::int64_t device_queued, std::int64_t now_ns);
    double latency(double device_queued, std::int64_t now_ns) const;
    double tolerance() const;
    bool hole_ahead() const {
        return state_ == State::Playing && write_end_ > read_pos_ && !buffer_.present(read_pos_);
    }
    double hole_water() const {
        return std::max(low_water_, std::min(kHoleWaterMs * stream_rate_ / 1000.0, target_ / 2.0) /
                                        stream_per_device_);
    }
    void skip_to_target(double latency);
    void catch_up(double latency);
    void start(double latency);
    void adjust(std::int64_t now_ns);
    std::size_t wanted_input(double device_queued, std::int64_t now_ns);
    void retune(std::int64_t now_ns);
    std::size_t pull(std::span<float> stereo);
    void next_frame(float& left, float& right);
    void real_frame(float& left, float& right);
    void concealed_frame(float& left, float& right, bool advance);
    void publish(double latency);
    void flush_tally();

    template <class Sample>
    void emit(std::span<const float> stereo, std::span<Sample> out) const {
        emit_to_device(stereo, out, channels_, std::span<float>(device_.get(), out.size()));
    }

    std::shared_ptr<PlayoutStats> stats_;
    VariableResampler resampler_;
    dsp::DriftController controller_;
    PlayoutBuffer buffer_;
    ArrivalTimeline timeline_;
    Concealer concealer_;
    std::optional<TargetTuner> tuner_;
    std::optional<dsp::StereoDelayLine> line_;
    std::shared_ptr<const std::atomic<std::size_t>> delay_;
    std::unique_ptr<float[]> stereo_;  // kStepFrames stereo frames at the device rate
    std::unique_ptr<float[]> device_;  // kStepFrames device frames, for the S16 conversion
    std::unique_ptr<float[]> xfade_;   // kCrossfadeFrames stereo frames: a dropped stretch's head
    std::uint16_t channels_;
    double stream_rate_;
    double stream_per_device_;  // stream frames per device frame
    double target_;             // stream frames
    double low_water_;          // device frames
    double step_;               // stream frames of concealment per step
    double idle_step_;          // stream frames of silence per step, idle
    std::size_t hole_scan_;     // stream frames looked at for a hole's end
    State state_ = State::Idle;

    // The stream's positions: where the next datagram goes, where reading
    // is, the end of what came.
    bool placed_ = false;
    bool anchor_ = true;  // the next datagram starts the stream anew
    std::uint32_t highest_seq_ = 0;
    std::int64_t highest_pos_ = 0;
    std::int64_t read_pos_ = 0;
    std::int64_t write_end_ = 0;
    std::size_t last_datagram_ = 0;
    int late_streak_ = 0;
    std::int64_t late_since_ns_ = 0;

    // Planned by plan() for the next pull().
    std::size_t conceal_budget_ = 0;  // frames that may be concealed ahead of arrivals
    std::size_t stretch_left_ = 0;    // frames to insert before the next real frame
    std::size_t drop_pending_ = 0;    // frames to skip at the next real frame
    std::size_t xfade_len_ = 0;       // frames of xfade_ to fade out
    std::size_t xfade_pos_ = 0;
    std::size_t rejoin_pos_ = kCrossfadeFrames;  // cross-fade from the concealer
    bool episode_late_ = false;
    std::uint64_t conceal_run_ = 0;  // frames concealed since the last real one
    std::uint64_t idle_frames_ = 0;
    std::int64_t adjust_at_ns_ = 0;
    std::int64_t tick_at_ns_ = 0;
    std::int64_t planned_wake_ns_ = 0;
    // Frames counted during one pull(), published once at its end.
    struct Tally {
        std::uint64_t concealed = 0;
        std::uint64_t stretched = 0;
        std::uint64_t silence = 0;
    } tally_;
};

}  // namespace tolvane::audio::adaptive
