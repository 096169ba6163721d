#include "main/session_loop.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/wait.hpp"
#include "main/backoff.hpp"

namespace tolvane {

Status run_session_loop(const SessionLoopLines& lines, const StopSignal& stop,
                        const std::function<Result<SessionOutcome>()>& attempt) {
    Backoff backoff;
    for (std::uint32_t n = 1; !stop.raised(); ++n) {
        if (n >= 2) {
            log::info(log::kMain, "{}reconnect attempt {} in {}s", lines.prefix, n,
                      backoff.current().count());
            if (!wait_unless_stopped(stop, backoff.current()))
                break;
        }
        const auto started = Clock::now();
        auto outcome = attempt();
        if (outcome ? *outcome == SessionOutcome::Shutdown : is_stop_request(outcome.error()))
            break;
        if (!outcome && is_permanent(outcome.error()))
            return fail(std::move(outcome.error()));
        if (!outcome)
            log::warn(log::kMain, "{}session error: {}", lines.prefix, outcome.error().joined());
        else if (*outcome == SessionOutcome::DeviceLost)
            log::warn(log::kMain, "{}session ended: the audio device failed, reconnecting",
                      lines.prefix);
        else
            log::warn(log::kMain, "{}", lines.stale);
        backoff.after_attempt(Clock::now() - started);
    }
    log::info(log::kMain, "bye");
    return {};
}

}  // namespace tolvane
