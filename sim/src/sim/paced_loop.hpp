#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::sim {

// A stall of the path to the receivers: after `after_ms` of sending, packets
// due during the next `for_ms` are held and leave together when it ends, the
// way a network that stalls delivers them late in a burst rather than losing
// them. Later packets keep their own times.
struct Stall {
    std::uint32_t after_ms;
    std::uint32_t for_ms;
};

// Runs of lost packets on a fixed period, as a link that drops out now and
// then: `count` packets in a row are lost every `every_ms` of the stream,
// starting with the first packet at or after every_ms, 2 * every_ms, ...
struct BurstLoss {
    std::uint32_t count;
    std::uint32_t every_ms;
};

// Whether `packet` (0, 1, 2 ... of `frames_per_packet` frames each) falls in
// one of the bursts.
bool in_loss_burst(const BurstLoss& burst, std::uint64_t packet, std::uint32_t sample_rate,
                   std::uint32_t frames_per_packet);

// How the packets of a stream leave, beside the audio they carry: the
// conditions the end-to-end benchmark plays a receiver under.
struct SendShaping {
    // Each packet leaves a random 0..jitter_ms later than its deadline (the
    // deadlines themselves stay on the grid, so jitter never adds drift).
    std::uint32_t jitter_ms = 0;
    // The sender's clock runs `ppm` parts per million fast (negative: slow):
    // packets leave at sample_rate * (1 + ppm / 10^6) frames per second of
    // real time. The audio is the same.
    std::int32_t ppm = 0;
    std::optional<Stall> stall;
    // Each packet is lost with this probability, in percent. A lost packet
    // still takes its sequence number (and its marker is still reported), as
    // if the network dropped it.
    double loss_percent = 0;
    // Packets lost in runs besides (the random draws stay the same).
    std::optional<BurstLoss> burst_loss;
    // Seeds jitter and loss, so that a run can be repeated; none: random.
    std::optional<std::uint64_t> seed;
};

// ", up to 4 ms send jitter, clock +200 ppm, ..." for the start-up log line;
// empty when the stream is sent plainly.
std::string describe(const SendShaping& shaping);

struct PacingOptions {
    std::uint32_t sample_rate;
    std::uint32_t frames_per_packet;
    SendShaping shaping;
};

// The clock the loop paces by: CLOCK_MONOTONIC, or a test's own.
struct PacedClock {
    std::function<std::int64_t()> now_ns;
    // Returns at `deadline_ns` or earlier (a signal); the loop sleeps again.
    std::function<void(std::int64_t deadline_ns)> sleep_until_ns;
};
PacedClock monotonic_clock();

// Calls send(n, lost) for packet n = 0, 1, 2 ... in real time, one packet
// period apart on absolute deadlines, until keep_going() is false; `lost`
// says the packet is to be counted but not sent. While active() is false no
// packet is sent and the stream pauses; it resumes on a fresh deadline grid.
// A stream that falls more than 200 ms behind (the machine stalled) skips
// ahead instead of sending a burst; a stall asked for in the shaping does
// not count as falling behind.
void run_paced(const PacingOptions& options, const PacedClock& clock,
               const std::function<bool()>& keep_going, const std::function<bool()>& active,
               const std::function<void(std::uint64_t, bool)>& send);
// The same on CLOCK_MONOTONIC.
void run_paced(const PacingOptions& options, const std::function<bool()>& keep_going,
               const std::function<bool()>& active,
               const std::function<void(std::uint64_t, bool)>& send);

}  // namespace tolvane::sim
