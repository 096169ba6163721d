#pragma once

#include <netinet/in.h>

#include <optional>

#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "core/socket.hpp"
#include "main/cli.hpp"
#include "main/session_outcome.hpp"

namespace tolvane {

// What every attempt of `connect-multicast` starts from: the command line as
// parsed (its name filled in), and its addresses, checked once.
struct MulticastPlan {
    ConnectMulticast options;
    SocketAddress control_server;
    in_addr group{};
    std::optional<in_addr> source;  // a source-specific join when given
};

// One attempt: joins the group, registers with the mixer, plays the assigned
// bus through the delay line with the workers "mc-rx", "ctrl-hb", "ctrl-rx"
// (and "stats" with --verbose), and watches for `stop`, 3 s without audio of
// the assigned bus, 15 s without a word from the mixer, or an output device
// that failed for good (DeviceLost). A stop during the
// registration is the error "shutdown requested during register" (code
// kStopRequested). Teardown: stop the workers and join them, say bye, stop the
// output, close the control socket, then the group socket. A failed step
// ends the attempt with its error, after releasing what it had opened (and,
// once the mixer has answered the registration, saying bye).
Result<SessionOutcome> run_multicast_attempt(const MulticastPlan& plan, const StopSignal& stop);

}  // namespace tolvane
