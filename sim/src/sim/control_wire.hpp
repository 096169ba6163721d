#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

// The mixer's side of the control plane: one JSON object per datagram, its
// kind in "op".
namespace tolvane::sim::wire {

enum class RelayOp { Register, Heartbeat, Bye };

// What a relay sends: "register_relay", "relay_heartbeat" or "relay_bye",
// each with its "name".
struct RelayEvent {
    RelayOp op;
    std::string name;
};

// Fails with a description: "not JSON: ...", "not a JSON object",
// "no \"op\" string", "unknown op \"ping\"", "no \"name\" string".
Result<RelayEvent> parse_relay_event(std::string_view text);

std::string op_name(RelayOp op);

// The mixer's messages, compact, "op" first.
std::string encode_welcome(std::string_view bus, double delay_ms);
std::string encode_pong();
std::string encode_set_session_delay(std::string_view name, double delay_ms);
std::string encode_set_relay_assignment(std::string_view name, std::string_view feed);

}  // namespace tolvane::sim::wire
