/*
 * Turns frame counts into absolute monotonic times and sleeps until them, which lets a sender keep
 * to a fixed packet grid.
 */
#include "sim/pacer.hpp"

#include <time.h>

#include <cerrno>

namespace tolvane::sim {

namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
}

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline_ns) {
    timespec ts{};
    // Splits the time into whole seconds and a remainder: 2,500,000,000 ns becomes 2 s and
    // 500,000,000 ns.
    ts.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(deadline_ns % kNsPerSecond);
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

std::int64_t frames_to_ns(std::uint64_t frames, std::uint32_t sample_rate, std::int32_t ppm) {
    // frames * 10^9 / (sample_rate * (1 + ppm / 10^6)), in integers: with
    // ppm 0 it is exactly frames * 10^9 / sample_rate, rounded down once.
    using Wide = unsigned __int128;
    constexpr std::uint64_t kMillion = 1'000'000;
    // The factor of 10^15 would overflow 64 bits after 18446 frames, under 0.4 s at 48 kHz.
    const Wide numerator = Wide{frames} * kNsPerSecond * kMillion;
    // The sum is signed first so that a negative ppm subtracts: -200 gives 999800.
    const Wide denominator =
        Wide{sample_rate} * static_cast<std::uint64_t>(static_cast<std::int64_t>(kMillion) + ppm);
    return static_cast<std::int64_t>(numerator / denominator);
}

Pacer::Pacer(std::int64_t start_ns, std::uint32_t sample_rate, std::uint32_t frames_per_packet,
             std::int32_t ppm)
    : base_ns_(start_ns),
      sample_rate_(sample_rate),
      frames_per_packet_(frames_per_packet),
      ppm_(ppm) {}

std::int64_t Pacer::deadline_ns(std::uint64_t packet) const {
    // The packet must not precede the base packet, or the unsigned difference wraps. Three packets
    // of 240 frames past the base at 48 kHz give 720 frames, or 15 ms.
    return base_ns_ +
           frames_to_ns((packet - base_packet_) * frames_per_packet_, sample_rate_, ppm_);
}

void Pacer::rebase(std::uint64_t packet, std::int64_t now_ns) {
    base_packet_ = packet;
    base_ns_ = now_ns;
}

}  // namespace tolvane::sim
