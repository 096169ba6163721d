#pragma once

#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "main/session_outcome.hpp"

namespace tolvane {

// How a command words its attempts in the log.
struct SessionLoopLines {
    std::string_view prefix;  // before "reconnect attempt ..." and "session error: ..."
    // Why an attempt went stale; logged with ", reconnecting" after it, and
    // shown as the reason in the service status during the back-off.
    std::string_view stale;
};

// The reconnecting loop of both streaming commands: runs `attempt` again and
// again, waiting out the back-off between attempts, until an attempt ends in
// shutdown (or in an error that is a stop request) or `stop` is raised, which
// also cuts a back-off short; then logs "bye" and returns success. A failed,
// stale or device-lost attempt is logged and retried, except for a permanent
// error (is_permanent), which no attempt can get past: it is returned at
// once, for the command to report. Tells the service manager it is ready on
// entry, and the back-off in its status; from here on the calling thread's
// waits ping the manager's watchdog when it asks for pings.
Status run_session_loop(const SessionLoopLines& lines, const StopSignal& stop,
                        const std::function<Result<SessionOutcome>()>& attempt);

}  // namespace tolvane
