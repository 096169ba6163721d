#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "core/socket.hpp"
#include "main/cli.hpp"
#include "main/session_outcome.hpp"
#include "main/session_watchdog.hpp"
#include "net/register_with_server.hpp"

namespace tolvane {

// Timers of an attempt; the defaults are the protocol's, tests shorten them.
struct ConnectTimings {
    std::chrono::milliseconds stale_after = kStaleAfter;
    net::RegisterTimings register_timings{};
};

// What every `connect` attempt starts from: the command line as parsed (its
// name filled in) and the server address, looked up once.
struct ConnectPlan {
    Connect options;
    SocketAddress server;
    ConnectTimings timings{};
};

// One attempt of the `connect` command: a socket connected to the server, the
// handshake, the output, the workers ("heartbeat", "stats" with --verbose,
// "rx") and the watch until silence (Stale), an output device that failed
// for good (DeviceLost) or `stop` (Shutdown). A stop
// during the handshake is the error "shutdown requested during register"
// (code kStopRequested). Everything the attempt opened is released before it
// returns, on every path; once the server has accepted, every path out sends
// BYE.
Result<SessionOutcome> run_connect_attempt(const ConnectPlan& plan, const StopSignal& stop);

}  // namespace tolvane
