#include "sim/paced_loop.hpp"

#include <chrono>
#include <random>
#include <thread>

#include "core/log.hpp"
#include "sim/pacer.hpp"
#include "sim/sim_log.hpp"

namespace tolvane::sim {

namespace {
constexpr std::int64_t kMaxLagNs = 200'000'000;
constexpr auto kIdlePoll = std::chrono::milliseconds(20);
}  // namespace

void run_paced(const PacingOptions& options, const std::function<bool()>& keep_going,
               const std::function<bool()>& active,
               const std::function<void(std::uint64_t)>& send) {
    Pacer pacer(monotonic_ns(), options.sample_rate, options.frames_per_packet);
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> jitter_ns(
        0, static_cast<std::int64_t>(options.jitter_ms) * 1'000'000);
    std::uint64_t n = 0;
    bool paused = true;
    while (keep_going()) {
        if (!active()) {
            paused = true;
            std::this_thread::sleep_for(kIdlePoll);
            continue;
        }
        const std::int64_t now = monotonic_ns();
        if (paused) {
            pacer.rebase(n, now);
            paused = false;
        } else if (now - pacer.deadline_ns(n) > kMaxLagNs) {
            log::warn(kSim, "stream fell {} ms behind; skipping ahead",
                      (now - pacer.deadline_ns(n)) / 1'000'000);
            pacer.rebase(n, now);
        }
        const std::int64_t at = pacer.deadline_ns(n) + (options.jitter_ms ? jitter_ns(rng) : 0);
        // A signal cuts the sleep short; sleep again unless told to stop.
        while (monotonic_ns() < at && keep_going())
            sleep_until_ns(at);
        if (!keep_going())
            break;
        send(n);
        ++n;
    }
}

}  // namespace tolvane::sim
