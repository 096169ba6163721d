#include "tolvane/dsp/drift_controller.hpp"

#include <algorithm>
#include <numbers>

namespace tolvane::dsp {

DriftController::DriftController(const DriftControllerConfig& config)
    : config_(config), filtered_fill_(config.target_frames) {
    const double w = 2.0 * std::numbers::pi * config_.bandwidth_hz;
    kp_ = 2.0 * config_.damping * w;
    ki_ = w * w;
    max_ = config_.max_ppm * 1e-6;
}

double DriftController::update(double fill_frames, std::chrono::nanoseconds now) {
    if (!started_) {
        started_ = true;
        window_start_ = now;
        last_step_ = now;
    }
    window_[count_++] = fill_frames;
    const bool long_enough =
        now - window_start_ >= config_.window && count_ >= kMinWindowMeasurements;
    if (long_enough || count_ == kMaxWindowMeasurements)
        close_window(now);
    return ratio();
}

void DriftController::close_window(std::chrono::nanoseconds now) {
    // A rank, by default the median: a single wild measurement never is it,
    // and the saw-tooth of packet arrivals averages out much as in a mean.
    const auto rank = static_cast<std::size_t>(
        std::clamp(config_.rank, 0.0, 1.0) * static_cast<double>(count_ - 1) + 0.5);
    const auto mid = window_.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(window_.begin(), mid, window_.begin() + static_cast<std::ptrdiff_t>(count_));
    filtered_fill_ = *mid;
    count_ = 0;
    window_start_ = now;

    const double error = (filtered_fill_ - config_.target_frames) / config_.frame_rate;
    // A caller that stalled for long must not turn one error into a big step
    // of the integral.
    const double max_dt = 2.0 * std::chrono::duration<double>(config_.window).count();
    const double dt =
        std::clamp(std::chrono::duration<double>(now - last_step_).count(), 0.0, max_dt);
    last_step_ = now;

    // Conditional integration: a step of the integral that would push the
    // output further past a bound is skipped, so a long large error (which
    // the proportional part alone saturates) leaves no wind-up behind.
    const double p = kp_ * error;
    const double step = ki_ * error * dt;
    const double unclamped = p + integral_ + step;
    const bool winding = (unclamped > max_ && step > 0) || (unclamped < -max_ && step < 0);
    if (!winding)
        integral_ = std::clamp(integral_ + step, -max_, max_);
    correction_ = std::clamp(p + integral_, -max_, max_);
}

void DriftController::restart() {
    count_ = 0;
    started_ = false;
    correction_ = integral_;
}

void DriftController::reset() {
    count_ = 0;
    started_ = false;
    integral_ = 0.0;
    correction_ = 0.0;
    filtered_fill_ = config_.target_frames;
}

}  // namespace tolvane::dsp
