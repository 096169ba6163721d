#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/socket.hpp"
#include "main/session_outcome.hpp"

namespace tolvane {

// What every attempt of `connect-multicast` starts from; checked once.
struct MulticastSettings {
    SocketAddress control_server;
    in_addr group{};
    std::uint16_t group_port = 0;
    std::string name;
    std::optional<std::string> device;
    std::uint32_t buffer_ms = 0;
    bool verbose = false;
};

// How an attempt that did not fail ended.
// One attempt: joins the group, registers with the mixer, plays the assigned
// bus through the delay line with the workers "mc-rx", "ctrl-hb", "ctrl-rx"
// (and "stats" when verbose), and watches every 500 ms for `shutdown`, 3 s
// without audio of the assigned bus, or 15 s without a word from the mixer.
// Teardown: stop the workers, say bye, join them, stop the output, close the
// control socket, then the group socket. A failed step ends the attempt with
// its error, after releasing what it had opened.
Result<SessionOutcome> run_multicast_session(const MulticastSettings& settings,
                                             const std::atomic<bool>& shutdown);

}  // namespace tolvane
