#include "audio/adaptive_render.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace tolvane::audio {

namespace {

// Each measurement is the wait of the newest packet since it came, short by
// however late the network delivered it; the packets that came soonest
// after they were sent wait what a listener hears. A high rank of a window
// follows them and still ignores a single wild measurement.
constexpr double kLatencyRank = 0.9;

// After a drop, the filtered latency needs two windows to show its effect.
constexpr std::chrono::milliseconds kDropHoldOff{300};
// Audio that has not been renewed for this long is no stream any more: the
// stamp of its last push says nothing about what is queued.
constexpr std::chrono::milliseconds kStampMaxAge{200};

double gain_at(std::size_t pos, std::size_t length) {
    return static_cast<double>(pos + 1) / static_cast<double>(length + 1);
}

}  // namespace

Result<AdaptiveRender> AdaptiveRender::create(const AdaptiveConfig& config, RingConsumer consumer,
                                              std::shared_ptr<AdaptiveLink> link) {
    if (config.device_channels == 0)
        return fail(Error("a device of 0 channels"));
    // One step's input at most, plus what the ratio and the filter's phase
    // may add; render() pulls in smaller pieces if ever needed.
    const std::size_t pull =
        kStepFrames * config.stream_rate / std::max<std::uint32_t>(config.device_rate, 1) + 8;
    auto resampler = VariableResampler::create(config.stream_rate, config.device_rate, 2, pull);
    if (!resampler)
        return fail(std::move(resampler).error());
    try {
        return AdaptiveRender(config, std::move(consumer), std::move(link), std::move(*resampler));
    } catch (const std::bad_alloc&) {
        return fail(
            Error(fmt::format("cannot allocate the adaptive render's buffers for {} channels",
                              config.device_channels)));
    }
}

AdaptiveRender::AdaptiveRender(const AdaptiveConfig& config, RingConsumer consumer,
                               std::shared_ptr<AdaptiveLink> link, VariableResampler resampler)
    : consumer_(std::move(consumer)),
      link_(std::move(link)),
      resampler_(std::move(resampler)),
      controller_(dsp::DriftControllerConfig{
          .target_frames = config.target_ms * config.stream_rate / 1000.0,
          .frame_rate = static_cast<double>(config.stream_rate),
          .rank = kLatencyRank}),
      delay_(config.delay),
      stereo_(new float[2 * kStepFrames]()),
      device_(new float[kStepFrames * config.device_channels]()),
      scratch_(new float[2 * kStepFrames]()),
      xfade_(new float[2 * kFadeFrames]()),
      channels_(config.device_channels),
      stream_per_device_(static_cast<double>(config.stream_rate) / config.device_rate),
      target_(config.target_ms * config.stream_rate / 1000.0),
      // A quarter of the target, and at least 2 ms: the filtered latency of
      // a jittered stream wanders that much without any burst.
      tolerance_(std::max(target_ / 4.0, config.stream_rate * 0.002)),
      low_water_(kLowWaterMs * config.device_rate / 1000.0),
      prefill_level_((kLowWaterMs + kPrefillStepMs) * config.device_rate / 1000.0) {
    if (delay_)
        line_.emplace(delay_->load(std::memory_order_relaxed));
    link_->target_ms = config.target_ms;
}

void AdaptiveRender::clear_delay_line() {
    if (line_)
        line_->clear();
}

double AdaptiveRender::measure(std::int64_t device_queued, std::chrono::nanoseconds now) {
    // The ring first: its fill acquires the pushes it counts, and their
    // stamps, which the receive worker stores before each push.
    const double ring = static_cast<double>(consumer_.fill_frames(2));
    const std::int64_t pushed_ns = link_->last_push_ns.load(std::memory_order_relaxed);
    const double pushed_frames = link_->last_push_frames.load(std::memory_order_relaxed);
    const double device =
        device_queued > 0 ? static_cast<double>(device_queued) * stream_per_device_ : 0.0;
    // A prefill counts the frames the filter will hold once it plays.
    const double queued =
        ring + device +
        (state_ == State::Playing ? resampler_.held_frames()
                                  : static_cast<double>(resampler_.filter_frames()));
    if (pushed_ns < 0)
        return queued;
    const auto age =
        std::max(now - std::chrono::nanoseconds(pushed_ns), std::chrono::nanoseconds(0));
    if (age > kStampMaxAge)
        return queued;
    const double age_frames =
        std::chrono::duration<double>(age).count() * static_cast<double>(resampler_.in_rate());
    return std::max(queued - pushed_frames, 0.0) + age_frames;
}

void AdaptiveRender::skip(std::size_t frames) {
    std::size_t left = frames;
    while (left > 0) {
        const std::size_t n = std::min(left, kStepFrames);
        const std::size_t got = consumer_.pop_frames(std::span<float>(scratch_.get(), 2 * n), 2);
        if (line_)
            for (std::size_t f = 0; f < got; ++f)
                line_->process(scratch_[2 * f], scratch_[2 * f + 1]);
        left -= got;
        if (got < n)
            break;
    }
    link_->dropped_frames.fetch_add(frames - left, std::memory_order_relaxed);
}

void AdaptiveRender::start_playing() {
    // What waited through the prefill beyond the target goes: it would stay
    // as latency. Nothing plays yet, so no cross-fade is needed.
    const double ring = static_cast<double>(consumer_.fill_frames(2));
    const double excess = std::min(latency_ - target_, ring - kFadeFrames);
    if (excess >= 1.0) {
        skip(static_cast<std::size_t>(excess));
        latency_ -= std::floor(excess);
    }
    resampler_.reset();
    controller_.restart();
    fade_in_pos_ = 0;
    drop_pending_ = 0;
    xfade_len_ = xfade_pos_ = 0;
    prefill_frames_ = 0;
    state_ = State::Playing;
}

std::size_t AdaptiveRender::plan(std::size_t capacity, std::int64_t device_queued,
                                 std::chrono::nanoseconds now) {
    if (line_)
        line_->set_delay(delay_->load(std::memory_order_relaxed));
    latency_ = measure(device_queued, now);
    end_this_buffer_ = false;
    auto ring = static_cast<double>(consumer_.fill_frames(2));
    const double queued = device_queued > 0 ? static_cast<double>(device_queued) : 0.0;
    const bool starving = queued <= low_water_;

    if (state_ == State::Prefill) {
        if (latency_ >= target_ && ring >= 2.0 * kFadeFrames) {
            start_playing();
            ring = static_cast<double>(consumer_.fill_frames(2));
        } else {
            // Silence keeps the device going, a few ms at a time.
            const auto frames = static_cast<std::size_t>(
                std::clamp(prefill_level_ - queued, 0.0, static_cast<double>(capacity)));
            prefill_frames_ += frames;
            buffer_left_ = frames;
            publish(latency_);
            return frames;
        }
    }

    // Input frames per device frame, at the ratio this buffer plays at.
    const double per_frame = stream_per_device_ * resampler_.ratio();
    // All the ring holds goes to the device but a fade's worth, kept back so
    // that the audio can still end in a fade if nothing more comes in time.
    const double usable = ring - kFadeFrames - static_cast<double>(drop_pending_);
    std::size_t frames = usable > 0 ? static_cast<std::size_t>(usable / per_frame) : 0;
    // The device holds at most the target and a datagram more: what a burst
    // brings beyond that waits in the ring, where it can be dropped.
    const double device_max =
        (target_ + link_->last_push_frames.load(std::memory_order_relaxed)) / stream_per_device_;
    frames = std::min(frames, static_cast<std::size_t>(std::max(device_max - queued, 0.0)));
    if (starving && frames < kFadeFrames) {
        // Nothing came in time: what is left, the fade's worth, fades out
        // at the end of this buffer, and the queue fills again.
        end_this_buffer_ = true;
        frames = static_cast<std::size_t>(std::max(ring - 1.0, 0.0) / per_frame);
        if (frames == 0) {
            enter_prefill();
            buffer_left_ = 0;
            return 0;
        }
    } else {
        resampler_.set_ratio(controller_.update(latency_, now));
        if (drop_pending_ == 0 && xfade_pos_ == xfade_len_ && now >= drop_allowed_at_ &&
            controller_.filtered_fill() > target_ + tolerance_) {
            // Beyond what this buffer takes and the fades need.
            const double room = usable - static_cast<double>(frames) * per_frame - kFadeFrames;
            const double excess = controller_.filtered_fill() - target_;
            if (room >= 1.0) {
                drop_pending_ = static_cast<std::size_t>(std::min(excess, room));
                drop_allowed_at_ = now + kDropHoldOff;
            }
        }
    }
    frames = std::min(frames, capacity);
    buffer_left_ = frames;
    publish(controller_.filtered_fill());
    return frames;
}

void AdaptiveRender::publish(double latency_frames) {
    link_->queued_ms.store(latency_frames * 1000.0 / resampler_.in_rate(),
                           std::memory_order_relaxed);
    link_->ratio_ppm.store(controller_.ppm(), std::memory_order_relaxed);
}

std::size_t AdaptiveRender::pull(std::span<float> stereo) {
    if (drop_pending_ > 0) {
        // The frames that would have played next fade out over the first
        // ones after the dropped stretch.
        xfade_len_ = consumer_.pop_frames(std::span<float>(xfade_.get(), 2 * kFadeFrames), 2);
        xfade_pos_ = 0;
        skip(drop_pending_);
        drop_pending_ = 0;
        controller_.restart();
    }
    const std::size_t got = consumer_.pop_frames(stereo, 2);
    for (std::size_t f = 0; f < got && xfade_pos_ < xfade_len_; ++f, ++xfade_pos_) {
        const auto g = static_cast<float>(gain_at(xfade_pos_, xfade_len_));
        stereo[2 * f] = xfade_[2 * xfade_pos_] * (1.0f - g) + stereo[2 * f] * g;
        stereo[2 * f + 1] = xfade_[2 * xfade_pos_ + 1] * (1.0f - g) + stereo[2 * f + 1] * g;
    }
    if (line_)
        for (std::size_t f = 0; f < got; ++f)
            line_->process(stereo[2 * f], stereo[2 * f + 1]);
    return got;
}

void AdaptiveRender::enter_prefill() {
    link_->underruns.fetch_add(1, std::memory_order_relaxed);
    resampler_.reset();
    controller_.restart();
    drop_pending_ = 0;
    xfade_len_ = xfade_pos_ = 0;
    state_ = State::Prefill;
}

void AdaptiveRender::step(std::span<float> stereo) {
    const std::size_t n = stereo.size() / 2;
    if (state_ == State::Prefill) {
        std::fill(stereo.begin(), stereo.end(), 0.0f);
        buffer_left_ -= std::min(n, buffer_left_);
        return;
    }
    const std::size_t produced =
        resampler_.render(stereo, [this](std::span<float> in) { return pull(in); });
    std::fill(stereo.begin() + static_cast<std::ptrdiff_t>(2 * produced), stereo.end(), 0.0f);
    for (std::size_t f = 0; f < produced && fade_in_pos_ < kFadeFrames; ++f, ++fade_in_pos_) {
        const auto g = static_cast<float>(gain_at(fade_in_pos_, kFadeFrames));
        stereo[2 * f] *= g;
        stereo[2 * f + 1] *= g;
    }
    if (produced < n) {
        // Dry sooner than measured: fade out over what came.
        const std::size_t len = std::min(produced, kFadeFrames);
        for (std::size_t i = 0; i < len; ++i) {
            const std::size_t f = produced - len + i;
            const auto g = static_cast<float>(1.0 - gain_at(i, len));
            stereo[2 * f] *= g;
            stereo[2 * f + 1] *= g;
        }
        buffer_left_ -= n;
        enter_prefill();
        return;
    }
    if (end_this_buffer_) {
        // The last kFadeFrames of the buffer fade to silence.
        for (std::size_t f = 0; f < n; ++f) {
            const std::size_t remaining = buffer_left_ - f - 1;
            if (remaining < kFadeFrames) {
                const auto g = static_cast<float>(static_cast<double>(remaining) / kFadeFrames);
                stereo[2 * f] *= g;
                stereo[2 * f + 1] *= g;
            }
        }
    }
    buffer_left_ -= n;
    if (end_this_buffer_ && buffer_left_ == 0)
        enter_prefill();
}

}  // namespace tolvane::audio
