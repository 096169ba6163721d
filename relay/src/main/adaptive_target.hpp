#pragma once

#include <memory>
#include <optional>

#include "audio/adaptive/playout_stats.hpp"
#include "audio/adaptive/target_tuner.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "main/cli.hpp"
#include "main/session_workers.hpp"

namespace tolvane {

// The tuner's settings for `--buffer-ms auto[:MIN-MAX]`; none for a fixed
// target.
std::optional<audio::adaptive::TunerConfig> auto_target(const std::optional<AutoBuffer>& bounds);

// Logs the target the tuner picked: the first at once, then once per
// change, told once it has held for kSettle (a fall is gradual); a rise or
// fall of less than kMinChangeMs is none. Plain value; the caller ticks it.
class TargetLog {
  public:
    static constexpr Clock::duration kSettle = std::chrono::seconds(2);
    static constexpr double kMinChangeMs = 0.5;

    void tick(double target_ms, Clock::time_point now);

  private:
    double logged_ms_ = -1.0;
    double seen_ms_ = -1.0;
    Clock::time_point seen_at_{};
};

// With a tuner, a worker ("tuner-log") that ticks a TargetLog with the
// render's published target off the output thread. Nothing otherwise.
Status spawn_target_log(SessionWorkers& workers,
                        const std::optional<audio::adaptive::TunerConfig>& tuner,
                        std::shared_ptr<const audio::adaptive::PlayoutStats> stats);

}  // namespace tolvane
