#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "sim/paced_loop.hpp"

namespace tolvane::sim {

struct BroadcastOptions {
    std::string listen = "127.0.0.1:5005";
    std::optional<double> tone_hz;  // neither tone nor WAV: a 440 Hz tone
    std::optional<std::string> wav;
    std::optional<std::uint32_t> sample_rate;  // absent: 48000, or the WAV file's rate
    std::uint32_t frames_per_packet = 240;
    std::optional<std::uint8_t> reject_code;  // answer every REGISTER with this REJECT
    SendShaping shaping;
    std::optional<std::uint32_t> marker_every_ms;
};

// The broadcaster server: registers relays (ACCEPT, or REJECT with
// `reject_code`), streams paced AUDIO to each, answers HEARTBEAT with PONG and
// forgets a relay after BYE or 5 s without a heartbeat. Runs until Ctrl-C or
// SIGTERM; fails only when it cannot start (bad address, source or socket).
Status run_broadcast(const BroadcastOptions& options);

}  // namespace tolvane::sim
