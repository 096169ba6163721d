/*
 * Turns the auto buffer bounds into tuner settings and logs how the tuned target moves. A worker
 * samples the published target at 250 ms intervals and feeds it to a log that waits for the value
 * to settle.
 */
#include "main/adaptive_target.hpp"

#include <cmath>

#include "core/log.hpp"
#include "core/periodic.hpp"

namespace tolvane {

std::optional<audio::adaptive::TunerConfig> auto_target(const std::optional<AutoBuffer>& bounds) {
    if (!bounds)
        return std::nullopt;
    return audio::adaptive::TunerConfig{.min_ms = bounds->min_ms, .max_ms = bounds->max_ms};
}

void TargetLog::tick(double target_ms, Clock::time_point now) {
    // The first target at once: the user sees the relay chooses.
    if (logged_ms_ < 0.0) {
        log::info(log::kAudio, "adaptive: target {:.1f} ms", target_ms);
        logged_ms_ = seen_ms_ = target_ms;
        seen_at_ = now;
        return;
    }
    // A change of whatever size restarts the settling time, so a sliding target stays unlogged
    // until it stops.
    if (target_ms != seen_ms_) {
        seen_ms_ = target_ms;
        seen_at_ = now;
        return;
    }
    // Compared with the last logged value, not the last seen one, so small steps add up: 20.0,
    // 20.3, 20.6 is logged as 20.6 after 2 s.
    if (now - seen_at_ < kSettle || std::abs(target_ms - logged_ms_) < kMinChangeMs)
        return;
    log::info(log::kAudio, "adaptive: target {:.1f} ms (was {:.1f} ms)", target_ms, logged_ms_);
    logged_ms_ = target_ms;
}

Status spawn_target_log(SessionWorkers& workers,
                        const std::optional<audio::adaptive::TunerConfig>& tuner,
                        std::shared_ptr<const audio::adaptive::PlayoutStats> stats) {
    if (!tuner || !stats)
        return {};
    return workers.spawn("tuner-log", [&stop = workers.stop(), stats = std::move(stats)] {
        TargetLog log;
        run_every(stop, std::chrono::milliseconds(250), true, [&] {
            log.tick(stats->target_ms.load(std::memory_order_relaxed), Clock::now());
        });
    });
}

}  // namespace tolvane
