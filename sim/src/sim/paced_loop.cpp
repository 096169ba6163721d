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
        send(n, loss.next_lost());
        ++n;
    }
}

void run_paced(const PacingOptions& options, const std::function<bool()>& keep_going,
               const std::function<bool()>& active,
               const std::function<void(std::uint64_t, bool)>& send) {
    run_paced(options, monotonic_clock(), keep_going, active, send);
}

}  // namespace tolvane::sim
