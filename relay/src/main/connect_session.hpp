#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/socket.hpp"
#include "main/session_watchdog.hpp"

namespace tolvane {

// What every `connect` attempt needs from the command line.
struct ConnectSettings {
    std::string name;
    std::optional<std::string> device;
    std::uint32_t buffer_ms = 10;
    bool verbose = false;
};

// One attempt of the `connect` command: a socket connected to `server`, the
// handshake, the output, the workers ("heartbeat", "stats" with `verbose`,
// "rx") and the watch until silence (Stale) or Ctrl-C (Shutdown). Everything
// it opened is released before it returns; an error is returned only after
// the socket is closed. BYE is sent only by a session whose workers all ran.
Result<SessionOutcome> run_session(const SocketAddress& server, const ConnectSettings& settings,
                                   const std::atomic<bool>& shutdown);

}  // namespace tolvane
