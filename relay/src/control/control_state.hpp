#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/clock.hpp"
#include "tolvane/dsp/stereo_delay_line.hpp"

namespace tolvane::control {

// What the control plane told one session attempt, shared lock-free by the
// watch, "ctrl-rx" (the only writer once the session runs), "mc-rx" (the bus)
// and the render callback (the delay in samples, read once per buffer). Each
// field is one atomic word; no reader needs two of them to agree.
class ControlState {
  public:
    ControlState(std::uint8_t bus, float delay_ms, Clock::time_point last_control)
        : bus_(bus),
          last_control_(last_control.time_since_epoch().count()),
          delay_ms_(delay_ms),
          delay_samples_(dsp::delay_ms_to_samples(delay_ms)) {}

    // Bus code the relay plays (0: no audio expected).
    std::uint8_t bus() const { return bus_.load(std::memory_order_relaxed); }
    void set_bus(std::uint8_t bus) { bus_.store(bus, std::memory_order_relaxed); }
    // The word the receive worker filters on.
    const std::atomic<std::uint8_t>& bus_word() const { return bus_; }

    // When the mixer last showed it is alive (a set command or a pong).
    Clock::time_point last_control() const {
        return Clock::time_point(Clock::duration(last_control_.load(std::memory_order_relaxed)));
    }
    void set_last_control(Clock::time_point t) {
        last_control_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }

    float delay_ms() const { return delay_ms_.load(std::memory_order_relaxed); }
    // The delay the render callback applies from its next buffer on.
    const std::atomic<std::size_t>& delay_samples() const { return delay_samples_; }
    void set_delay_ms(float delay_ms) {
        delay_ms_.store(delay_ms, std::memory_order_relaxed);
        delay_samples_.store(dsp::delay_ms_to_samples(delay_ms), std::memory_order_relaxed);
    }

  private:
    std::atomic<std::uint8_t> bus_;
    std::atomic<Clock::rep> last_control_;
    std::atomic<float> delay_ms_;
    std::atomic<std::size_t> delay_samples_;
    static_assert(std::atomic<Clock::rep>::is_always_lock_free);
    static_assert(std::atomic<float>::is_always_lock_free);
};

}  // namespace tolvane::control
