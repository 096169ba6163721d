#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/event_fd.hpp"

namespace tolvane::control {

// What the welcome assigned: the bus code and the delay in milliseconds.
struct Registration {
    std::uint8_t bus = 1;
    float delay_ms = 0.0f;
};

inline constexpr std::chrono::seconds kRegisterTimeout{5};

// Sends "register_relay" on the connected control socket and reads exactly
// one reply within `timeout`. A welcome gives the bus and delay; any other
// command is logged and taken as bus 1 with no delay. Errors, all under
// "registering on control plane": "sending RegisterRelay" or "receiving
// Welcome" over the system error (the would-block error when nothing came in
// time), "parsing Welcome" over the decode error; "shutdown requested during
// register" (code kStopRequested) as soon as `stop` is raised.
Result<Registration> control_register(int fd, std::string_view name, const StopSignal& stop,
                                      std::chrono::microseconds timeout = kRegisterTimeout);

}  // namespace tolvane::control
