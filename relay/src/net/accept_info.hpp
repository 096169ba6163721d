#pragma once

#include <cstdint>

namespace tolvane::net {

// The server's ACCEPT: the session to check AUDIO against and to name in
// HEARTBEAT and BYE, and the stream format the output is started with.
struct AcceptInfo {
    std::uint8_t version = 0;  // 1 or 2; the relay treats both alike
    std::uint32_t session = 0;
    std::uint32_t sample_rate = 0;  // Hz
    std::uint8_t channels = 0;
    std::uint16_t frames_per_packet = 0;  // only reported in the log

    friend bool operator==(const AcceptInfo&, const AcceptInfo&) = default;
};

}  // namespace tolvane::net
