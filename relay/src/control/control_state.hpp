#pragma once

#include <cstdint>
#include <mutex>

#include "core/clock.hpp"

namespace tolvane::control {

// What the control plane told one session attempt. Shared by the supervisor,
// "ctrl-rx" and "mc-rx". Each field has its own lock, held for one read or one
// write and never together with another, so no access waits on more than a
// copy of one value.
class ControlState {
  public:
    ControlState(std::uint8_t bus, float delay_ms, Clock::time_point last_control)
        : bus_(bus), last_control_(last_control), delay_ms_(delay_ms) {}

    // Bus code the relay plays (0: no audio expected).
    std::uint8_t bus() const {
        std::lock_guard lock(bus_mutex_);
        return bus_;
    }
    void set_bus(std::uint8_t bus) {
        std::lock_guard lock(bus_mutex_);
        bus_ = bus;
    }

    // When the mixer last showed it is alive (a set command or a pong).
    Clock::time_point last_control() const {
        std::lock_guard lock(last_control_mutex_);
        return last_control_;
    }
    void set_last_control(Clock::time_point t) {
        std::lock_guard lock(last_control_mutex_);
        last_control_ = t;
    }

    float delay_ms() const {
        std::lock_guard lock(delay_mutex_);
        return delay_ms_;
    }
    void set_delay_ms(float delay_ms) {
        std::lock_guard lock(delay_mutex_);
        delay_ms_ = delay_ms;
    }

  private:
    mutable std::mutex bus_mutex_;
    std::uint8_t bus_;
    mutable std::mutex last_control_mutex_;
    Clock::time_point last_control_;
    mutable std::mutex delay_mutex_;
    float delay_ms_;
};

}  // namespace tolvane::control
