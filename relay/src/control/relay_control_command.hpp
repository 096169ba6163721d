#pragma once

#include <string>
#include <variant>

namespace tolvane::control {

// Messages the mixer sends to the relay.

// Answer to RegisterRelay: the bus to play and the delay to apply.
struct Welcome {
    std::string bus;
    double delay_ms = 0.0;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
// A new delay. `name` is the relay the mixer meant; it is not checked, the
// control socket being connected to the mixer alone.
struct SetSessionDelay {
    std::string name;
    double delay_ms = 0.0;
    friend bool operator==(const SetSessionDelay&, const SetSessionDelay&) = default;
};
// A new bus, by name.
struct SetRelayAssignment {
    std::string name;
    std::string feed;
    friend bool operator==(const SetRelayAssignment&, const SetRelayAssignment&) = default;
};
// Keep-alive answer to the heartbeats.
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};

using RelayControlCommand = std::variant<Welcome, SetSessionDelay, SetRelayAssignment, Pong>;

}  // namespace tolvane::control
