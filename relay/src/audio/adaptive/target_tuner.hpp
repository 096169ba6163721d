#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvane::audio::adaptive {

// Bounds and fixed costs of `--buffer-ms auto`, in ms.
struct TunerConfig {
    double min_ms = 2.5;
    double max_ms = 200.0;
    // What every target needs on top of lateness: the device's low water,
    // a concealment step and the resampler's filter.
    double overhead_ms = 3.0;
};

// The target `--buffer-ms auto` holds: the smallest latency over the
// stream's timeline that leaves about one second a minute in which a
// datagram came too late or the output thread woke too late to be played in
// time. Each second keeps the worst lateness of an arrival and the worst
// lateness of a wake-up it saw; over the last two minutes, the target is the
// need of the second-worst second held (the third-worst once two minutes are
// held: rank max(1, n/60) of n), plus the overhead. It rises at once when a second's need, or an
// event (a late datagram concealed), exceeds it, and comes down
// by kFallMsPerS only after kQuietS seconds without a rise: a network that
// was bad a moment ago is likely to be bad again.
//
// A plain value on the output thread: no allocation, no clock of its own.
class TargetTuner {
  public:
    static constexpr std::size_t kSeconds = 120;
    static constexpr double kFallMsPerS = 0.25;
    static constexpr double kQuietS = 10.0;
    // A new stream starts here (clamped to the bounds) until it has shown
    // what it needs; it then falls faster, for kLearnS seconds.
    static constexpr double kStartMs = 10.0;
    static constexpr double kLearnFallMsPerS = 1.0;
    static constexpr double kLearnS = 10.0;

    explicit TargetTuner(const TunerConfig& config);

    // A datagram came `lateness_ms` after the timeline's edge.
    void arrival(double lateness_ms);
    // The output thread woke `late_ms` after it was due.
    void wake(double late_ms);
    // A datagram came too late to be played: rises at once to what the
    // second needed.
    void event();
    // Once a second of the stream's time: closes a second, may lower the
    // target.
    void tick();

    double target_ms() const { return target_; }
    // The need of one second with this arrival and wake-up lateness.
    double need_ms(double lateness_ms, double wake_ms) const;

  private:
    struct Second {
        double lateness = 0.0;
        double wake = 0.0;
    };
    double ranked_need() const;
    void raise_to(double ms);

    TunerConfig config_;
    std::array<Second, kSeconds> seconds_{};
    std::size_t count_ = 0;  // closed seconds held
    std::size_t next_ = 0;   // slot of the open second
    Second open_{};
    double target_;
    double quiet_s_ = 0.0;
    double age_s_ = 0.0;
};

}  // namespace tolvane::audio::adaptive
