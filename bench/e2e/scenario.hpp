#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "e2e/heard_latency.hpp"

namespace tolvane::bench {

enum class Command { connect, connect_multicast };
std::string_view command_name(Command c);

struct StreamRun {
    Command command = Command::connect;
    std::uint32_t buffer_ms = 10;
    std::uint32_t jitter_ms = 0;
};

struct Timing {
    std::chrono::milliseconds warm_up{2000};  // before measuring: start-up, first fill
    std::chrono::milliseconds measure{20000};
};

// Markers every 250 ms: 50 packets of 240 frames, longer than any latency
// the relay may show, so each heard marker is matched to its own.
inline constexpr std::uint32_t kMarkerEveryMs = 250;
inline constexpr std::uint32_t kRate = 48000;

struct StreamFigures {
    PlayFigures play;
    std::string sink_format;      // what the relay chose for the device
    double cpu_s_per_minute = 0;  // relay CPU per minute of audio
    std::uint64_t peak_rss_kib = 0;
};

// The relay plays the simulator's audio (a never-silent 440 Hz signal from a
// WAV file) with markers over loopback into
// a paced test sink that logs when each period is heard; the simulator sends
// with up to `jitter_ms` of random delay per packet. The connect-multicast
// command needs a private network namespace (the caller checks).
Result<StreamFigures> run_stream(const std::string& relay, const std::string& sim,
                                 const StreamRun& run, const Timing& timing);

enum class Idle { connect_no_server, multicast_no_mixer, multicast_bus_off };
std::string_view idle_label(Idle idle);

// Relay CPU seconds per minute with no audio arriving: nobody answering the
// command's registration, or a mixer that registered the relay and then
// assigned it bus "off" (while multicasting its own bus).
Result<double> run_idle(const std::string& relay, const std::string& sim, Idle idle,
                        std::chrono::milliseconds measure);

}  // namespace tolvane::bench
