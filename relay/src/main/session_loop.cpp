/*
 * Runs attempts one after another on the calling thread and sorts each ending into stop, permanent
 * error or retry. The first two leave the loop. A retry records its reason in `why` and its
 * running time in `backoff`, and the next pass uses both before it calls `attempt` again.
 */
#include "main/session_loop.hpp"

#include <string>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/service_notify.hpp"
#include "core/wait.hpp"
#include "main/backoff.hpp"

namespace tolvane {

Status run_session_loop(const SessionLoopLines& lines, const StopSignal& stop,
                        const std::function<Result<SessionOutcome>()>& attempt) {
    // Start-up is over: a unit waiting for readiness goes on now, whether or
    // not the server answers.
    service_notify::ready();
    if (auto interval = service_notify::watchdog_interval())
        ping_watchdog_while_waiting(*interval);
    Backoff backoff;
    std::string why;  // how the last attempt ended
    for (std::uint32_t n = 1; !stop.raised(); ++n) {
        // The first attempt starts without a wait, so `why` has been set by the time it is read
        // here.
        if (n >= 2) {
            log::info(log::kMain, "{}reconnect attempt {} in {}s", lines.prefix, n,
                      backoff.current().count());
            service_notify::status(
                fmt::format("reconnecting in {} s: {}", backoff.current().count(), why));
            if (!wait_unless_stopped(stop, backoff.current()))
                break;
        }
        const auto started = Clock::now();
        auto outcome = attempt();
        // A stop can arrive as an outcome or as an error. Testing for it first makes both end in
        // success, before any error is judged permanent or logged.
        if (outcome ? *outcome == SessionOutcome::Shutdown : is_stop_request(outcome.error()))
            break;
        if (!outcome && is_permanent(outcome.error()))
            return fail(std::move(outcome.error()));
        if (!outcome) {
            why = outcome.error().joined();
            log::warn(log::kMain, "{}session error: {}", lines.prefix, why);
        } else if (*outcome == SessionOutcome::DeviceLost) {
            why = "the audio device failed";
            log::warn(log::kMain, "{}session ended: the audio device failed, reconnecting",
                      lines.prefix);
        } else {
            why = lines.stale;
            log::warn(log::kMain, "{}, reconnecting", lines.stale);
        }
        // `started` is taken after the wait, so only the attempt's own running time counts, not
        // the back-off before it.
        backoff.after_attempt(Clock::now() - started);
    }
    log::info(log::kMain, "bye");
    return {};
}

}  // namespace tolvane
