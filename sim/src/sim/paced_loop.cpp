#include "sim/paced_loop.hpp"

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "sim/pacer.hpp"
#include "sim/sim_log.hpp"

namespace tolvane::sim {

namespace {
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kMaxLagNs = 200 * kNsPerMs;
constexpr auto kIdlePoll = std::chrono::milliseconds(20);
// Keeps the loss draws apart from the jitter draws of the same seed.
constexpr std::uint64_t kLossSeedOffset = 0x9E3779B97F4A7C15;
// Decides, packet by packet, which are lost.
class PacketLoss {
  public:
    PacketLoss(double percent, std::uint64_t seed) : percent_(percent), rng_(seed) {}

    bool next_lost() {
        if (percent_ <= 0)
            return false;
        // A uniform draw in [0, 100).
        return static_cast<double>(rng_() >> 11) * 0x1p-53 * 100.0 < percent_;
    }

  private:
    double percent_;
    std::mt19937_64 rng_;
};

}  // namespace

bool in_loss_burst(const BurstLoss& burst, std::uint64_t packet, std::uint32_t sample_rate,
                   std::uint32_t frames_per_packet) {
    // Burst k begins with the first packet whose first frame is at or after
    // k * every_ms; the latest burst begun by `packet` is k = floor(packet *
    // frames_per_packet / (every_ms * rate / 1000)).
    using Wide = unsigned __int128;
    const Wide period = Wide{burst.every_ms} * sample_rate;  // in frames, times 1000
    const Wide k = Wide{packet} * frames_per_packet * 1000 / period;
    if (k == 0)
        return false;
    const Wide first =
        (k * period + Wide{frames_per_packet} * 1000 - 1) / (Wide{frames_per_packet} * 1000);
    return packet < first + burst.count;
}

std::string describe(const SendShaping& s) {
    std::string out;
    if (s.jitter_ms)
        out += fmt::format(", up to {} ms send jitter", s.jitter_ms);
    if (s.ppm)
        out += fmt::format(", sender clock {:+} ppm", s.ppm);
    if (s.stall)
        out += fmt::format(", a {} ms stall after {} ms", s.stall->for_ms, s.stall->after_ms);
    if (s.loss_percent > 0)
        out += fmt::format(", {}% packet loss", s.loss_percent);
    if (s.burst_loss)
        out += fmt::format(", {} packets lost in a row every {} ms", s.burst_loss->count,
                           s.burst_loss->every_ms);
    if (s.seed && (s.jitter_ms || s.loss_percent > 0))
        out += fmt::format(" (seed {})", *s.seed);
    return out;
}

PacedClock monotonic_clock() {
    return {monotonic_ns, sleep_until_ns};
}

void run_paced(const PacingOptions& options, const PacedClock& clock,
               const std::function<bool()>& keep_going, const std::function<bool()>& active,
               const std::function<void(std::uint64_t, bool)>& send) {
    const SendShaping& shaping = options.shaping;
    Pacer pacer(clock.now_ns(), options.sample_rate, options.frames_per_packet, shaping.ppm);
    const std::uint64_t seed = shaping.seed.value_or(std::random_device{}());
    std::mt19937_64 jitter_rng(seed);
    std::uniform_int_distribution<std::int64_t> jitter_ns(
        0, static_cast<std::int64_t>(shaping.jitter_ms) * kNsPerMs);
    PacketLoss loss(shaping.loss_percent, seed + kLossSeedOffset);

    // The stall's window, fixed once the first packet is due.
    std::optional<std::int64_t> stall_from, stall_until;
    // When packet n leaves: its deadline, or the end of the stall it falls in.
    auto due = [&](std::uint64_t n) {
        const std::int64_t deadline = pacer.deadline_ns(n);
        if (shaping.stall && !stall_from) {
            stall_from = deadline + shaping.stall->after_ms * kNsPerMs;
            stall_until = *stall_from + shaping.stall->for_ms * kNsPerMs;
        }
        if (stall_from && deadline >= *stall_from && deadline < *stall_until)
            return *stall_until;
        return deadline;
    };

    std::uint64_t n = 0;
    bool paused = true;
    while (keep_going()) {
        if (!active()) {
            paused = true;
            std::this_thread::sleep_for(kIdlePoll);
            continue;
        }
        const std::int64_t now = clock.now_ns();
        if (paused) {
            pacer.rebase(n, now);
            paused = false;
        } else if (now - due(n) > kMaxLagNs) {
            log::warn(kSim, "stream fell {} ms behind; skipping ahead", (now - due(n)) / kNsPerMs);
            pacer.rebase(n, now);
        }
        const std::int64_t at = due(n) + (shaping.jitter_ms ? jitter_ns(jitter_rng) : 0);
        // A signal cuts the sleep short; sleep again unless told to stop.
        while (clock.now_ns() < at && keep_going())
            clock.sleep_until_ns(at);
        if (!keep_going())
            break;
        // Drawn for every packet, so a burst leaves the random losses as they were.
        const bool lost_at_random = loss.next_lost();
        send(n, lost_at_random || (shaping.burst_loss &&
                                   in_loss_burst(*shaping.burst_loss, n, options.sample_rate,
                                                 options.frames_per_packet)));
        ++n;
    }
}

void run_paced(const PacingOptions& options, const std::function<bool()>& keep_going,
               const std::function<bool()>& active,
               const std::function<void(std::uint64_t, bool)>& send) {
    run_paced(options, monotonic_clock(), keep_going, active, send);
}

}  // namespace tolvane::sim
