#pragma once

#include <cstdint>

namespace tolvane::sim {

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t monotonic_ns();
// Sleeps until CLOCK_MONOTONIC reaches `deadline_ns` (absolute, so that
// oversleeping one packet does not delay the next). Returns early when a
// signal arrives.
void sleep_until_ns(std::int64_t deadline_ns);

// The time of `frames` frames at `sample_rate`, in nanoseconds, rounded down,
// on a clock that runs `ppm` parts per million fast (negative: slow), i.e.
// plays sample_rate * (1 + ppm / 10^6) frames per second of real time.
// Exact for any count a stream can reach (no 64-bit overflow); `ppm` must be
// above -10^6.
std::int64_t frames_to_ns(std::uint64_t frames, std::uint32_t sample_rate, std::int32_t ppm = 0);

// Send deadlines of a stream of fixed-size packets on absolute times: packet
// n is due when n packets' worth of frames have passed since the base.
// Every deadline is computed from the base, so rounding never adds up into
// drift.
class Pacer {
  public:
    // `ppm`: the sender's clock error, as for frames_to_ns().
    Pacer(std::int64_t start_ns, std::uint32_t sample_rate, std::uint32_t frames_per_packet,
          std::int32_t ppm = 0);

    std::int64_t deadline_ns(std::uint64_t packet) const;
    // Makes `packet` due at `now_ns` and the following ones after it, for a
    // stream that paused (no listener) or fell behind.
    void rebase(std::uint64_t packet, std::int64_t now_ns);

  private:
    std::int64_t base_ns_;
    std::uint64_t base_packet_ = 0;
    std::uint32_t sample_rate_;
    std::uint32_t frames_per_packet_;
    std::int32_t ppm_;
};

}  // namespace tolvane::sim
