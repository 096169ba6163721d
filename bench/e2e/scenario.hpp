#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "e2e/heard_latency.hpp"
#include "e2e/process_usage.hpp"
#include "e2e/receiver_buffer.hpp"
#include "e2e/relay_stats.hpp"
#include "e2e/run_support.hpp"
#include "e2e/send_scenario.hpp"
#include "e2e/stall_probe.hpp"

namespace tolvane::bench {

enum class Command { connect, connect_multicast };
std::string_view command_name(Command c);

// Who plays the stream: the relay as it is, the relay with --adaptive, or the
// reference receiver (socat into aplay, no relay at all).
enum class Mode { plain, adaptive, reference };
std::string_view mode_name(Mode m);

struct StreamRun {
    Command command = Command::connect;  // for the relay modes
    Mode mode = Mode::plain;
    std::string buffer = "10";  // the relay's --buffer-ms
    ReferenceBuffer reference;  // the reference receiver's device buffer
    SendScenario scenario;
};

struct Timing {
    std::chrono::milliseconds warm_up{2000};  // before measuring: start-up, first fill
    std::chrono::milliseconds measure{20000};
};

// Markers every 250 ms: 50 packets of 240 frames, longer than any latency
// the relay may show, so each heard marker is matched to its own.
inline constexpr std::uint32_t kMarkerEveryMs = 250;

// The wake-ups of one measured process, per thread name.
struct ProcessWakeups {
    std::string process;
    std::vector<ThreadWakeups> threads;
};

struct StreamFigures {
    PlayFigures play;
    // The relay's own account (its --stats json), over the window; and each
    // of its readings, for the target it held over time.
    RelayFigures relay;
    std::vector<RelayReading> relay_readings;
    std::string sink_format;         // what the player chose for the device
    double cpu_s_per_minute = 0;     // the player's CPU (all its processes) per minute of audio
    std::uint64_t peak_rss_kib = 0;  // summed over the player's processes
    std::vector<ProcessWakeups> wakeups;
    std::int64_t from_ns = 0, to_ns = 0;  // the measuring window
    // The send stall, when the scenario has one (from the simulator's first
    // marker, so within the send jitter).
    std::optional<std::int64_t> stall_from_ns, stall_end_ns;
    // The machine's stalls the probe saw from the warm-up to the end of the
    // run, on `probe_cpus` CPUs, at real-time priority or not.
    std::vector<Stall> machine_stalls;
    int probe_cpus = 0;
    bool probe_realtime = false;
    std::uint64_t stalls_dropped = 0;  // seen but not recorded for want of room
};

// Plays the simulator's audio (a never-silent 440 Hz signal from a WAV file)
// with markers over loopback into a paced test sink that logs when each
// period is heard; the simulator misbehaves as `run.scenario` says. The relay
// modes run the relay with the command given; the reference mode sends raw
// datagrams to socat piped into aplay. The connect-multicast command needs a
// private network namespace (the caller checks).
Result<StreamFigures> run_stream(const std::string& relay, const std::string& sim,
                                 const StreamRun& run, const Timing& timing);

// One receiver's CPU in a side-by-side round: the run time of all its
// threads, as CPU seconds per minute of audio.
struct CpuUse {
    Mode mode = Mode::plain;
    std::vector<double> per_second;  // one per second of the window
    double cpu_s_per_minute = 0;     // over the whole window
    std::vector<ProcessWakeups> wakeups;
};

// One side-by-side round: each receiver's CPU in the order of the modes, and
// the machine's stalls the probe saw over its window.
struct SideBySide {
    std::vector<CpuUse> uses;
    std::vector<Stall> machine_stalls;
    std::int64_t from_ns = 0, to_ns = 0;
};

// Runs one receiver of each of `modes` at the same time, each with its own
// simulator sending steadily, its own port and its own paced test sink (the
// relay modes with connect and `buffer`, the reference with `reference`).
// After the warm-up it reads every receiver's run time each second for
// `timing.measure`: all of them see the same machine in the same second, so
// whatever else loads it moves their figures together. Fails when a receiver
// or a simulator ends early.
Result<SideBySide> run_side_by_side(const std::string& relay, const std::string& sim,
                                    const std::vector<Mode>& modes, const std::string& buffer,
                                    const ReferenceBuffer& reference, const Timing& timing);

enum class Idle { connect_no_server, multicast_no_mixer, multicast_bus_off };
std::string_view idle_label(Idle idle);

// Relay CPU seconds per minute with no audio arriving: nobody answering the
// command's registration, or a mixer that registered the relay and then
// assigned it bus "off" (while multicasting its own bus).
Result<double> run_idle(const std::string& relay, const std::string& sim, Idle idle,
                        std::chrono::milliseconds measure);

}  // namespace tolvane::bench
