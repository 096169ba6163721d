#pragma once

#include <chrono>
#include <string_view>

#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "net/accept_info.hpp"

namespace tolvane::net {

inline constexpr int kRegisterTries = 5;

// Timings of the handshake. The defaults are the protocol's; tests shorten
// them. With the defaults an unanswered handshake gives up after 22 s: five
// 2 s receives and waits of 1, 2, 4 and 5 s.
struct RegisterTimings {
    std::chrono::milliseconds recv_timeout{2000};
    std::chrono::milliseconds first_delay{1000};  // doubled after each try
    std::chrono::milliseconds max_delay{5000};
};

// The REGISTER/ACCEPT handshake on `fd`, a UDP socket connected to the
// server: up to five tries, each a fresh REGISTER and exactly one received
// datagram. A receive failure, an empty or unexpected reply and a REJECT with
// a reason only use up a try; a malformed REJECT or ACCEPT ends the handshake
// at once. Errors: "sending REGISTER" over the system error, the system error
// of setting the receive time-out, "bad REJECT: Short", "bad ACCEPT: Short",
// "bad ACCEPT: BadVersion", "register failed after 5 attempts"; and
// "shutdown requested during register" (code kStopRequested) as soon as
// `stop` is raised, whatever the handshake was waiting for.
Result<AcceptInfo> register_with_server(int fd, std::string_view name, const StopSignal& stop,
                                        const RegisterTimings& timings = {});

}  // namespace tolvane::net
