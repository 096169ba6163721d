#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "sim/paced_loop.hpp"

namespace tolvane::sim {

// Interleaved 16-bit stereo in a datagram of at most 8192 bytes, the block a
// plain UDP-to-pipe reader takes by default.
inline constexpr std::uint32_t kMaxRawFrames = 2048;

struct RawOptions {
    std::string to;                 // host:port, unicast
    std::optional<double> tone_hz;  // neither tone nor WAV: a 440 Hz tone
    std::optional<std::string> wav;
    std::optional<std::uint32_t> sample_rate;  // absent: 48000, or the WAV file's rate
    std::uint32_t frames_per_packet = 240;
    SendShaping shaping;
    std::optional<std::uint32_t> marker_every_ms;
};

// The raw sender: the broadcaster's audio, paced the same way, as plain
// datagrams of little-endian 16-bit stereo frames with no header, to one
// address from the start, for a receiver that knows nothing of the relay's
// protocols (a reference to compare the relay with). Runs until Ctrl-C or
// SIGTERM; fails only when it cannot start.
Status run_raw(const RawOptions& options);

}  // namespace tolvane::sim
