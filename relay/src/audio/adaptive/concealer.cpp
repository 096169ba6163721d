#include "audio/adaptive/concealer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "audio/adaptive/fade.hpp"
#include "audio/adaptive/pitch.hpp"

namespace tolvane::audio::adaptive {

namespace {

std::size_t frames_of(double ms, double rate) {
    return static_cast<std::size_t>(std::lround(ms * rate / 1000.0));
}

}  // namespace

Concealer::Concealer(double rate)
    : analysed_(2 * frames_of(kMaxUnitMs, rate) + 16),
      min_unit_(frames_of(kMinUnitMs, rate)),
      max_unit_(frames_of(kMaxUnitMs, rate)),
      min_pitch_(frames_of(kMinPitchMs, rate)),
      hold_(frames_of(kHoldMs, rate)),
      fade_(frames_of(kFadeMs, rate)) {
    const std::size_t size = std::bit_ceil(analysed_);
    history_mask_ = size - 1;
    history_.reset(new float[2 * size]());
    mono_.reset(new float[analysed_]());
    scratch_.reset(new float[analysed_ / 4 + 1]());
    unit_buf_.reset(new float[2 * max_unit_ + 2]());
}

void Concealer::record(float left, float right) {
    const std::size_t s = recorded_ & history_mask_;
    history_[2 * s] = left;
    history_[2 * s + 1] = right;
    ++recorded_;
}

std::size_t Concealer::analyse() {
    if (recorded_ < analysed_)
        return 0;
    const std::uint64_t first = recorded_ - analysed_;
    for (std::size_t i = 0; i < analysed_; ++i) {
        const std::size_t s = (first + i) & history_mask_;
        mono_[i] = 0.5f * (history_[2 * s] + history_[2 * s + 1]);
    }
    const Pitch p = find_pitch(std::span<const float>(mono_.get(), analysed_), min_pitch_,
                               max_unit_, std::span<float>(scratch_.get(), analysed_ / 4 + 1));
    if (p.period <= 0.0 || p.correlation < kPeriodic)
        return max_unit_;
    // The multiple of the period within the unit's bounds that is closest
    // to a whole number of frames: a repeat of it continues the waveform.
    std::size_t unit = 0;
    double best_error = 1.0;
    for (std::size_t k = 1; k * p.period <= static_cast<double>(max_unit_); ++k) {
        const double length = k * p.period;
        if (length < static_cast<double>(min_unit_))
            continue;
        const double error = std::abs(length - std::round(length));
        if (error < best_error - 1e-9) {
            best_error = error;
            unit = static_cast<std::size_t>(std::lround(length));
        }
    }
    return unit > 0 ? unit : max_unit_;
}

std::size_t Concealer::unit() {
    return analyse();
}

void Concealer::start() {
    if (active_)
        return;
    active_ = true;
    pos_ = 0;
    unit_ = analyse();
    if (unit_ == 0) {
        // Too little audio yet to repeat: silence.
        pos_ = hold_ + fade_;
        return;
    }
    // The unit is the last unit_ frames heard. Where it is not a whole
    // number of periods (a transient, channels of unrelated content), its
    // start does not follow its end: in each channel the step across that
    // join, less the audio's own, is `seam`. The unit's last frames bend by
    // it onto the frame before its start, so each repeat joins the one
    // before; the first frames after the last one heard carry it and let
    // it go, so the concealment joins what was heard.
    const std::uint64_t first = recorded_ - unit_;
    const std::size_t before = (first - 1) & history_mask_;
    const std::size_t last = (recorded_ - 1) & history_mask_;
    seam_[0] = history_[2 * last] - history_[2 * before];
    seam_[1] = history_[2 * last + 1] - history_[2 * before + 1];
    const std::size_t bend = std::min(kCrossfadeFrames, unit_ / 2);
    for (std::size_t i = 0; i < unit_; ++i) {
        const std::size_t s = (first + i) & history_mask_;
        const float g = i + bend >= unit_ ? rise(i + bend - unit_, bend) : 0.0f;
        unit_buf_[2 * i] = history_[2 * s] - seam_[0] * g;
        unit_buf_[2 * i + 1] = history_[2 * s + 1] - seam_[1] * g;
    }
}

void Concealer::next(float& left, float& right) {
    if (!active_ || pos_ >= hold_ + fade_) {
        left = right = 0.0f;
        pos_ += active_ ? 1 : 0;
        return;
    }
    float g = 1.0f;
    if (pos_ >= hold_)
        g = 1.0f - static_cast<float>(pos_ - hold_ + 1) / static_cast<float>(fade_ + 1);
    const std::size_t i = pos_ % unit_;
    left = unit_buf_[2 * i];
    right = unit_buf_[2 * i + 1];
    if (pos_ < kCrossfadeFrames) {
        const float k = 1.0f - rise(pos_, kCrossfadeFrames);
        left += seam_[0] * k;
        right += seam_[1] * k;
    }
    left *= g;
    right *= g;
    ++pos_;
}

}  // namespace tolvane::audio::adaptive
