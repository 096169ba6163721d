#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tolvane::bench {

// How the sender misbehaves during a run, named on the command line as
// parts joined by '/': "steady" (nothing), "jitterN" (each packet leaves a
// random 0..N ms late), "ppm+N" / "ppm-N" (the sender's clock runs N ppm fast
// or slow), "stallN" or "stallN@T" (after T ms of sending, or in the middle of
// the measuring window, packets are held for N ms and then sent at once),
// "lossP" (each packet is lost with probability P %), "burstN" or
// "burstN@T" (N packets in a row are lost every T ms, every 10 s unless
// given). "jitter4/ppm+200" combines two.
struct SendScenario {
    std::string name;
    std::uint32_t jitter_ms = 0;
    std::int32_t ppm = 0;
    std::uint32_t stall_ms = 0;                // 0: no stall
    std::optional<std::uint32_t> stall_at_ms;  // from the first packet; nullopt: mid-window
    double loss_percent = 0;
    std::uint32_t burst_loss = 0;  // packets in a row; 0: no bursts
    std::uint32_t burst_every_ms = 10000;
};

Result<SendScenario> parse_scenario(std::string_view name);

// The simulator options for `s`; `mid_window_ms` is when to stall when the
// scenario does not say.
std::vector<std::string> simulator_args(const SendScenario& s, std::uint32_t mid_window_ms);

}  // namespace tolvane::bench
