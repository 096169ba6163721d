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
    ts.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(deadline_ns % kNsPerSecond);
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

std::int64_t frames_to_ns(std::uint64_t frames, std::uint32_t sample_rate) {
    const std::uint64_t seconds = frames / sample_rate;
    const std::uint64_t rest = frames % sample_rate;
    return static_cast<std::int64_t>(seconds) * kNsPerSecond +
           static_cast<std::int64_t>(rest * kNsPerSecond / sample_rate);
}

Pacer::Pacer(std::int64_t start_ns, std::uint32_t sample_rate, std::uint32_t frames_per_packet)
    : base_ns_(start_ns), sample_rate_(sample_rate), frames_per_packet_(frames_per_packet) {}

std::int64_t Pacer::deadline_ns(std::uint64_t packet) const {
    return base_ns_ + frames_to_ns((packet - base_packet_) * frames_per_packet_, sample_rate_);
}

void Pacer::rebase(std::uint64_t packet, std::int64_t now_ns) {
    base_packet_ = packet;
    base_ns_ = now_ns;
}

}  // namespace tolvane::sim
