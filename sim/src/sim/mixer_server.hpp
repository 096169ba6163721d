#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "sim/paced_loop.hpp"

namespace tolvane::sim {

struct MixerOptions {
    std::string control = "127.0.0.1:19997";
    std::string group = "239.0.0.1:5006";
    std::vector<std::string> buses;  // "NAME=SOURCE"; none: "main=tone:440"
    double delay_ms = 0;
    std::string multicast_if = "127.0.0.1";
    std::uint32_t frames_per_packet = 240;
    SendShaping shaping;
    std::optional<std::uint32_t> marker_every_ms;
};

// The mixer: answers "register_relay" with a welcome (the first bus, the
// delay) and "relay_heartbeat" with "pong", multicasts the paced audio of
// every bus (TTL 1), and turns commands on standard input into
// "set_session_delay" and "set_relay_assignment". Runs until Ctrl-C or
// SIGTERM; fails only when it cannot start.
Status run_mixer(const MixerOptions& options);

}  // namespace tolvane::sim
