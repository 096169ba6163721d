#include "audio/adaptive/adaptive_render.hpp"

#include <bit>
#include <cmath>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace tolvane::audio::adaptive {

namespace {

// Positions the buffer holds ahead of reading: any target and a burst.
constexpr double kBufferMs = 1000.0;
// Stream frames the device may hold beyond the target and a datagram.
constexpr double kDeviceSlackFrames = 24;
// After a drop or an insertion, the filtered latency needs two of the
// controller's windows to show it.
constexpr std::int64_t kAdjustHoldOffNs = 300'000'000;
constexpr std::int64_t kSecondNs = 1'000'000'000;

}  // namespace

Result<AdaptiveRender> AdaptiveRender::create(const AdaptiveConfig& config,
                                              std::shared_ptr<PlayoutStats> stats) {
    if (config.device_channels == 0)
        return fail(Error("a device of 0 channels"));
    // One step's input at most, plus what the ratio and the filter's phase
    // may add.
    const std::size_t pull =
        kStepFrames * config.stream_rate / std::max<std::uint32_t>(config.device_rate, 1) + 8;
    auto resampler = VariableResampler::create(config.stream_rate, config.device_rate, 2, pull);
    if (!resampler)
        return fail(std::move(resampler).error());
    const std::size_t capacity =
        std::bit_ceil(static_cast<std::size_t>(kBufferMs * config.stream_rate / 1000.0));
    try {
        return AdaptiveRender(config, std::move(stats), std::move(*resampler), capacity);
    } catch (const std::bad_alloc&) {
        return fail(
            Error(fmt::format("cannot allocate the adaptive render's buffers for {} channels",
                              config.device_channels)));
    }
}

AdaptiveRender::AdaptiveRender(const AdaptiveConfig& config, std::shared_ptr<PlayoutStats> stats,
                               VariableResampler resampler, std::size_t capacity)
    : stats_(std::move(stats)),
      resampler_(std::move(resampler)),
      controller_(dsp::DriftControllerConfig{
          .target_frames = config.target_ms * config.stream_rate / 1000.0,
          .frame_rate = static_cast<double>(config.stream_rate)}),
      buffer_(capacity),
      timeline_(config.stream_rate),
      concealer_(config.stream_rate),
      delay_(config.delay),
      stereo_(new float[2 * kStepFrames]()),
      device_(new float[kStepFrames * config.device_channels]()),
      xfade_(new float[2 * kCrossfadeFrames]()),
      channels_(config.device_channels),
      stream_rate_(config.stream_rate),
      stream_per_device_(static_cast<double>(config.stream_rate) / config.device_rate),
      target_(config.target_ms * config.stream_rate / 1000.0),
      low_water_(kLowWaterMs * config.device_rate / 1000.0),
      step_(kConcealStepMs * config.stream_rate / 1000.0),
      idle_step_(kIdleStepMs * config.stream_rate / 1000.0),
      hole_scan_(static_cast<std::size_t>(Concealer::kHoldMs * config.stream_rate / 1000.0)) {
    if (config.tuner) {
        tuner_.emplace(*config.tuner);
        target_ = tuner_->target_ms() * stream_rate_ / 1000.0;
        controller_.set_target(target_);
    }
    if (delay_)
        line_.emplace(delay_->load(std::memory_order_relaxed));
    stats_->target_ms.store(target_ * 1000.0 / stream_rate_, std::memory_order_relaxed);
}

void AdaptiveRender::clear_delay_line() {
    if (line_)
        line_->clear();
}

std::int64_t AdaptiveRender::place(std::size_t frames, std::uint32_t seq, std::int64_t now_ns) {
    const auto ahead = static_cast<std::int64_t>(static_cast<std::int32_t>(seq - highest_seq_));
    std::int64_t pos = highest_pos_ + ahead * static_cast<std::int64_t>(frames);
    // A jump beyond what the buffer holds is a new stream (the sender
    // started again): the old one has stopped.
    if (!placed_ || static_cast<std::uint64_t>(std::abs(ahead)) * frames >= buffer_.capacity()) {
        anchor_ = true;
        pos = write_end_ + static_cast<std::int64_t>(buffer_.capacity());
    }
    placed_ = true;
    if (anchor_ || ahead > 0) {
        highest_seq_ = seq;
        highest_pos_ = pos;
    }
    last_datagram_ = frames;
    if (anchor_) {
        anchor_ = false;
        if (state_ == State::Playing)
            state_ = State::Idle;
        timeline_.reset();
        buffer_.clear();
        read_pos_ = write_end_ = pos;
        late_streak_ = 0;
    }
    const double lateness = timeline_.arrive(pos, now_ns);
    if (tuner_)
        tuner_->arrival(lateness / 1e6);
    if (pos < read_pos_)
        late_datagram(pos, now_ns);
    else
        late_streak_ = 0;
    return pos;
}

void AdaptiveRender::late_datagram(std::int64_t pos, std::int64_t now_ns) {
    stats_->late_datagrams.fetch_add(1, std::memory_order_relaxed);
    if (concealer_.active() && !episode_late_) {
        episode_late_ = true;
        stats_->late_concealments.fetch_add(1, std::memory_order_relaxed);
        if (tuner_)
            tuner_->event();
    }
    if (late_streak_++ == 0)
        late_since_ns_ = now_ns;
    // One late datagram is jitter, or the tail of a stall that the next one
    // catches up with; late after late for a while is a longer path. Its
    // audio is taken from here on: the frames since were concealment.
    if (late_streak_ >= kLateStreakDatagrams &&
        static_cast<double>(now_ns - late_since_ns_) >= kLateStreakMs * 1e6) {
        timeline_.reset();
        timeline_.arrive(pos, now_ns);
        read_pos_ = pos;
        late_streak_ = 0;
        state_ = State::Idle;
    }
}

double AdaptiveRender::latency(double device_queued, std::int64_t now_ns) const {
    const double heard_ns = static_cast<double>(now_ns) +
                            device_queued * stream_per_device_ * 1e9 / stream_rate_ +
                            resampler_.held_frames() * 1e9 / stream_rate_;
    return (heard_ns - timeline_.due_ns(read_pos_)) * stream_rate_ / 1e9;
}

double AdaptiveRender::tolerance() const {
    return std::max(target_ / 10.0, stream_rate_ / 1000.0);
}

void AdaptiveRender::skip_to_target(double latency) {
    const double excess = latency - target_;
    if (excess < 1.0)
        return;
    const auto skip = static_cast<std::int64_t>(excess);
    for (std::int64_t p = read_pos_; p < read_pos_ + skip; ++p)
        buffer_.release(p);
    read_pos_ += skip;
}

void AdaptiveRender::catch_up(double latency) {
    const std::int64_t from = read_pos_;
    skip_to_target(latency);
    stats_->dropped_frames.fetch_add(static_cast<std::uint64_t>(read_pos_ - from),
                                     std::memory_order_relaxed);
    controller_.restart();
    stretch_left_ = drop_pending_ = 0;
    // From the concealment (or the silence) playing into the stream again.
    concealer_.start();
    rejoin_pos_ = 0;
}

void AdaptiveRender::start(double latency) {
    // What waited beyond the target goes before anything plays.
    skip_to_target(latency);
    controller_.restart();
    state_ = State::Playing;
    conceal_run_ = 0;
    stretch_left_ = drop_pending_ = 0;
    // From the concealment (or the silence) playing now into the stream.
    concealer_.start();
    rejoin_pos_ = 0;
}

void AdaptiveRender::adjust(std::int64_t now_ns) {
    if (now_ns < adjust_at_ns_ || stretch_left_ > 0 || drop_pending_ > 0 || concealer_.active())
        return;
    const double error = controller_.filtered_fill() - target_;
    if (std::abs(error) <= tolerance())
        return;
    // Whole repeat units of the audio playing where they fit: a periodic
    // sound skips or repeats whole periods and goes on without a seam; else
    // the error itself, under a cross-fade.
    const std::size_t unit = concealer_.unit();
    const auto wanted = static_cast<std::size_t>(std::abs(error));
    std::size_t frames = unit > 0 ? wanted / unit * unit : 0;
    if (error > 0) {
        const std::size_t ready = buffer_.contiguous(read_pos_, buffer_.capacity());
        const std::size_t room = ready > kCrossfadeFrames ? ready - kCrossfadeFrames : 0;
        if (frames == 0 || frames > room)
            frames = std::min(wanted, room);
        if (frames == 0)
            return;
        drop_pending_ = frames;
    } else {
        // Within the concealer's hold: an insertion at full level.
        const auto hold = static_cast<std::size_t>(Concealer::kHoldMs * stream_rate_ / 1000.0);
        if (frames == 0 || frames > hold)
            frames = std::min(wanted, hold);
        stretch_left_ = frames;
    }
    adjust_at_ns_ = now_ns + kAdjustHoldOffNs;
}

void AdaptiveRender::retune(std::int64_t now_ns) {
    if (!tuner_)
        return;
    if (tick_at_ns_ == 0)
        tick_at_ns_ = now_ns + kSecondNs;
    if (now_ns >= tick_at_ns_) {
        tuner_->tick();
        tick_at_ns_ = now_ns + kSecondNs;
    }
    const double target = tuner_->target_ms() * stream_rate_ / 1000.0;
    if (target != target_) {
        target_ = target;
        controller_.set_target(target_);
        stats_->target_ms.store(tuner_->target_ms(), std::memory_order_relaxed);
    }
}

std::size_t AdaptiveRender::wanted_input(double device_queued, std::int64_t now_ns) {
    conceal_budget_ = 0;
    if (state_ == State::Idle)
        return device_queued <= low_water_ ? static_cast<std::size_t>(idle_step_) : 0;
    // What came plays at once, up to the first hole. The end of what came
    // is concealed once the device is down to its low water, a hole with
    // audio after it once it is down to the hole water: the frames whose
    // datagram is overdue (up to a step), or at least what keeps the device
    // going until the next wake-up. A datagram that may still come in time
    // is not concealed further ahead than that.
    const auto known = static_cast<std::size_t>(std::max<std::int64_t>(write_end_ - read_pos_, 0));
    std::size_t ready = buffer_.contiguous(read_pos_, known);
    const double water = ready < known ? hole_water() : low_water_;
    if (device_queued <= water && ready < static_cast<std::size_t>(step_)) {
        const std::int64_t hole = read_pos_ + static_cast<std::int64_t>(ready);
        const double overdue =
            (static_cast<double>(now_ns) - timeline_.due_ns(hole)) * stream_rate_ / 1e9;
        // A hole with audio after it goes whole once overdue, and what came
        // after it with it: the device is full again at once.
        std::size_t gap = 0;
        const std::size_t scan = std::min(known - ready, hole_scan_);
        while (gap < scan && !buffer_.present(hole + static_cast<std::int64_t>(gap)))
            ++gap;
        if (gap == scan)
            gap = 0;
        const double least = low_water_ * stream_per_device_;
        const double most = gap > 0 ? std::max(static_cast<double>(gap), least) : step_;
        conceal_budget_ = static_cast<std::size_t>(std::clamp(overdue, least, most));
        ready += conceal_budget_;
        if (gap > 0 && conceal_budget_ >= gap)
            ready += buffer_.contiguous(hole + static_cast<std::int64_t>(gap), known - ready);
    }
    return ready + stretch_left_;
}

std::size_t AdaptiveRender::plan(std::size_t capacity, std::int64_t device_queued,
                                 std::int64_t now_ns) {
    if (line_)
        line_->set_delay(delay_->load(std::memory_order_relaxed));
    const double queued = device_queued > 0 ? static_cast<double>(device_queued) : 0.0;
    if (tuner_ && state_ == State::Playing && queued < low_water_ && now_ns >= planned_wake_ns_)
        tuner_->wake((low_water_ - queued) * 1000.0 / (stream_rate_ / stream_per_device_));
    retune(now_ns);
    double l = latency(queued, now_ns);
    if (state_ == State::Idle && timeline_.anchored() && buffer_.present(read_pos_) &&
        l >= target_) {
        start(l);
        l = latency(queued, now_ns);
    }
    if (state_ == State::Playing && queued <= 0.0 && l > target_ + tolerance()) {
        // The device ran dry (the output thread was kept from running): what
        // it would have played meanwhile is skipped at once, as after a
        // prefill, instead of staying as latency.
        catch_up(l);
        l = latency(queued, now_ns);
    }
    if (state_ == State::Playing) {
        resampler_.set_ratio(controller_.update(l, std::chrono::nanoseconds(now_ns)));
        adjust(now_ns);
    }
    publish(state_ == State::Playing ? controller_.filtered_fill() : l);

    const double per_frame = stream_per_device_ * resampler_.ratio();
    const double input = static_cast<double>(wanted_input(queued, now_ns));
    // The device holds the target and a datagram at most: what a burst
    // brings beyond that waits here, where it can be dropped.
    const double device_max =
        (target_ + static_cast<double>(last_datagram_) + kDeviceSlackFrames) / stream_per_device_;
    double frames = std::min(input / per_frame, std::max(device_max - queued, 0.0));
    frames = std::min(frames, static_cast<double>(capacity));
    const auto planned = static_cast<std::size_t>(frames);
    // Asleep until a datagram or the low water: a wake-up past that was late.
    planned_wake_ns_ =
        now_ns + static_cast<std::int64_t>((queued + static_cast<double>(planned) - low_water_) *
                                           1e9 / (stream_rate_ / stream_per_device_));
    return planned;
}

void AdaptiveRender::publish(double latency) {
    stats_->queued_ms.store(latency * 1000.0 / stream_rate_, std::memory_order_relaxed);
    stats_->ratio_ppm.store(controller_.ppm(), std::memory_order_relaxed);
}

void AdaptiveRender::flush_tally() {
    const auto add = [](std::atomic<std::uint64_t>& to, std::uint64_t& n) {
        if (n > 0)
            to.fetch_add(n, std::memory_order_relaxed);
        n = 0;
    };
    add(stats_->concealed_frames, tally_.concealed);
    add(stats_->stretched_frames, tally_.stretched);
    add(stats_->silence_frames, tally_.silence);
}

void AdaptiveRender::concealed_frame(float& left, float& right, bool advance) {
    if (!concealer_.active()) {
        concealer_.start();
        episode_late_ = false;
        if (advance)
            stats_->concealments.fetch_add(1, std::memory_order_relaxed);
    }
    concealer_.next(left, right);
    if (!advance)
        return;
    buffer_.release(read_pos_);
    ++read_pos_;
    ++conceal_run_;
    ++tally_.concealed;
    if (static_cast<double>(conceal_run_) >= kStopMs * stream_rate_ / 1000.0) {
        // The stream has stopped: silence until it starts again.
        state_ = State::Idle;
        anchor_ = true;
        stats_->silences.fetch_add(1, std::memory_order_relaxed);
    }
}

void AdaptiveRender::real_frame(float& left, float& right) {
    if (drop_pending_ > 0) {
        // The frames that would have played next fade out over the first
        // ones after the dropped stretch.
        xfade_len_ = kCrossfadeFrames;
        xfade_pos_ = 0;
        for (std::size_t i = 0; i < kCrossfadeFrames; ++i) {
            xfade_[2 * i] = buffer_.left(read_pos_ + static_cast<std::int64_t>(i));
            xfade_[2 * i + 1] = buffer_.right(read_pos_ + static_cast<std::int64_t>(i));
        }
        for (std::size_t i = 0; i < drop_pending_; ++i)
            buffer_.release(read_pos_ + static_cast<std::int64_t>(i));
        read_pos_ += static_cast<std::int64_t>(drop_pending_);
        stats_->dropped_frames.fetch_add(drop_pending_, std::memory_order_relaxed);
        drop_pending_ = 0;
        controller_.restart();
    }
    left = buffer_.left(read_pos_);
    right = buffer_.right(read_pos_);
    buffer_.release(read_pos_);
    ++read_pos_;
    conceal_run_ = 0;
    if (xfade_pos_ < xfade_len_) {
        left = crossfade(xfade_[2 * xfade_pos_], left, xfade_pos_, xfade_len_);
        right = crossfade(xfade_[2 * xfade_pos_ + 1], right, xfade_pos_, xfade_len_);
        ++xfade_pos_;
    }
    if (concealer_.active()) {
        float cl = 0.0f;
        float cr = 0.0f;
        concealer_.next(cl, cr);
        left = crossfade(cl, left, rejoin_pos_, kCrossfadeFrames);
        right = crossfade(cr, right, rejoin_pos_, kCrossfadeFrames);
        if (++rejoin_pos_ >= kCrossfadeFrames)
            concealer_.stop();
    }
}

void AdaptiveRender::next_frame(float& left, float& right) {
    if (state_ == State::Idle) {
        concealer_.next(left, right);
        if (!concealer_.active() || concealer_.silent())
            ++tally_.silence;
        return;
    }
    if (stretch_left_ > 0) {
        concealed_frame(left, right, false);
        ++tally_.stretched;
        if (--stretch_left_ == 0) {
            controller_.restart();
            rejoin_pos_ = 0;
        }
        return;
    }
    if (buffer_.present(read_pos_)) {
        if (concealer_.active() && rejoin_pos_ >= kCrossfadeFrames)
            rejoin_pos_ = 0;  // back from a concealment
        real_frame(left, right);
        return;
    }
    concealed_frame(left, right, true);
    if (conceal_budget_ > 0)
        --conceal_budget_;
}

std::size_t AdaptiveRender::pull(std::span<float> stereo) {
    const std::size_t want = stereo.size() / 2;
    std::size_t n = 0;
    for (; n < want; ++n) {
        // Where nothing came, concealment only as far as planned.
        if (state_ == State::Playing && stretch_left_ == 0 && !buffer_.present(read_pos_) &&
            conceal_budget_ == 0)
            break;
        float l = 0.0f;
        float r = 0.0f;
        next_frame(l, r);
        concealer_.record(l, r);
        if (line_)
            line_->process(l, r);
        stereo[2 * n] = l;
        stereo[2 * n + 1] = r;
    }
    flush_tally();
    return n;
}

}  // namespace tolvane::audio::adaptive
