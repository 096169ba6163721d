#include "audio/adaptive/target_tuner.hpp"

#include <algorithm>

namespace tolvane::audio::adaptive {

TargetTuner::TargetTuner(const TunerConfig& config)
    : config_(config), target_(std::clamp(kStartMs, config.min_ms, config.max_ms)) {}

double TargetTuner::need_ms(double lateness_ms, double wake_ms) const {
    return std::clamp(lateness_ms + wake_ms + config_.overhead_ms, config_.min_ms, config_.max_ms);
}

void TargetTuner::arrival(double lateness_ms) {
    open_.lateness = std::max(open_.lateness, lateness_ms);
}

void TargetTuner::wake(double late_ms) {
    open_.wake = std::max(open_.wake, late_ms);
}

void TargetTuner::raise_to(double ms) {
    if (ms > target_) {
        target_ = ms;
        quiet_s_ = 0.0;
    }
}

void TargetTuner::event() {
    raise_to(ranked_need());
}

double TargetTuner::ranked_need() const {
    // The needs of the held seconds and the open one, worst first, without
    // sorting them all: the rank is small.
    const std::size_t rank = std::max<std::size_t>(1, (count_ + 1) / 60);
    std::array<double, kSeconds / 60 + 2> worst{};
    std::size_t held = 0;
    for (std::size_t i = 0; i <= count_; ++i) {
        const Second& s = i < count_ ? seconds_[i] : open_;
        const double need = need_ms(s.lateness, s.wake);
        // Into the short list of the worst, kept in order.
        std::size_t at = rank;
        if (held <= rank)
            at = held++;
        else if (need <= worst[rank])
            continue;
        while (at > 0 && worst[at - 1] < need) {
            worst[at] = worst[at - 1];
            --at;
        }
        worst[at] = need;
    }
    // Fewer seconds than the rank: nothing is known yet.
    return held <= rank ? config_.min_ms : worst[rank];
}

void TargetTuner::tick() {
    seconds_[next_] = open_;
    next_ = (next_ + 1) % kSeconds;
    count_ = std::min(count_ + 1, kSeconds);
    open_ = {};
    // The open second is empty now: ranked_need() sees the closed ones.
    age_s_ += 1.0;
    quiet_s_ += 1.0;
    const double want = ranked_need();
    if (want > target_) {
        raise_to(want);
        return;
    }
    const bool learning = age_s_ <= kLearnS;
    if (!learning && quiet_s_ < kQuietS)
        return;
    target_ = std::max(want, target_ - (learning ? kLearnFallMsPerS : kFallMsPerS));
}

}  // namespace tolvane::audio::adaptive
