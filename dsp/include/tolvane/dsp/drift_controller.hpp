#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace tolvane::dsp {

// Settings of a DriftController. The defaults suit a 10 ms target at 48 kHz
// fed with 5 ms packets and measured every device period.
struct DriftControllerConfig {
    // The queue fill to hold, in frames.
    double target_frames = 480.0;
    // Frames per second the queue drains at a ratio of 1 (the device's rate):
    // turns a fill error in frames into one in seconds.
    double frame_rate = 48000.0;
    // Natural frequency of the closed loop. 0.05 Hz settles a new clock
    // difference in about 15 s, lets a 200 ppm difference move the fill by
    // at most about 0.25 ms on the way, and turns 10 frames of noise left in
    // the filtered fill into about 130 ppm of ratio movement (a fifth of a
    // cent of pitch, far below hearing).
    double bandwidth_hz = 0.05;
    // Damping of the closed loop; 1 (critical) overshoots a step of fill by
    // about 14 % and never rings.
    double damping = 1.0;
    // One regulator step per window: the fill is filtered to one rank of
    // the measurements of a window, which takes out the saw-tooth of packet
    // arrivals and any single outlier. A window closes once it is this long
    // and holds at least kMinWindowMeasurements, or when it is full.
    std::chrono::nanoseconds window = std::chrono::milliseconds(100);
    // Which measurement of a window is its fill, as a fraction of the
    // window's sorted measurements: 0.5 the median. A higher rank follows
    // the fullest moments: with each measurement the wait of one packet, the
    // packets that came soonest after they were sent, whose wait is the
    // latency a listener hears.
    double rank = 0.5;
    // Bound of the correction either way.
    double max_ppm = 1000.0;
};

// Steers a variable-ratio resampler so that a queue of audio between a
// producer on one clock (the sender) and a consumer on another (the device)
// holds its target fill: a PI regulator on the rank-filtered fill error,
// bounded, its clock injected by the caller.
//
// The ratio it returns is the input frames the resampler should consume per
// output frame, relative to the nominal rates: above 1 the queue drains
// faster, below 1 slower. With the queue filled at the sender's rate and
// drained at the device's rate times the ratio, a steady clock difference of
// d (as a fraction) ends with a ratio of 1 + d and the fill at its target.
//
// Regulator, on e = (filtered fill - target) / frame_rate in seconds:
//     ratio = 1 + kp * e + integral,   integral += ki * e * dt
// with kp = 2 * damping * w, ki = w^2, w = 2 * pi * bandwidth_hz, so that the
// queue's error obeys e'' + kp e' + ki e = 0 (de/dt = d - (ratio - 1)). The
// correction is clamped to +-max_ppm, and the integral does not grow further
// into a bound the output already sits at (no wind-up after a long error).
//
// A plain value: no allocation, no system call, no clock of its own. Use it
// from one thread; update() is cheap enough for every device period.
class DriftController {
  public:
    static constexpr std::size_t kMaxWindowMeasurements = 128;
    static constexpr std::size_t kMinWindowMeasurements = 3;

    explicit DriftController(const DriftControllerConfig& config);

    // One measurement: the fill in frames at time `now` (any monotonic clock,
    // the same for every call). Returns the ratio to use from now on; it
    // changes only when a window closes. A time earlier than the last one
    // counts as no time passed.
    double update(double fill_frames, std::chrono::nanoseconds now);

    // The ratio last returned (1 before the first window closes).
    double ratio() const { return 1.0 + correction_; }
    // The same as a deviation in parts per million.
    double ppm() const { return correction_ * 1e6; }
    // The learned clock difference (the integral), in ppm: what the ratio
    // settles at once the fill is at its target.
    double drift_ppm() const { return integral_ * 1e6; }
    // The filtered fill of the last closed window, in frames (the target
    // before the first).
    double filtered_fill() const { return filtered_fill_; }
    double target_frames() const { return config_.target_frames; }

    // A new target, from the next window on.
    void set_target(double frames) { config_.target_frames = frames; }
    // After the queue was refilled from scratch (an under-run, a re-prefill):
    // drops the open window and the proportional part and keeps the learned
    // clock difference, which a gap in the audio does not change.
    void restart();
    // Forgets everything, as newly built.
    void reset();

  private:
    void close_window(std::chrono::nanoseconds now);

    DriftControllerConfig config_;
    double kp_;
    double ki_;
    double max_;
    std::array<double, kMaxWindowMeasurements> window_{};
    std::size_t count_ = 0;
    bool started_ = false;  // a window is open
    std::chrono::nanoseconds window_start_{0};
    std::chrono::nanoseconds last_step_{0};
    double integral_ = 0.0;
    double correction_ = 0.0;
    double filtered_fill_;
};

}  // namespace tolvane::dsp
