#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tolvane {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wall-clock milliseconds since the Unix epoch; 0 for a clock before 1970.
inline std::uint64_t wall_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Sleeps in slices (100 ms by default) until `d` has passed or `should_stop()`
// returns true. Returns false when it was cut short.
template <class Duration, class StopFn>
bool sleep_sliced(Duration d, StopFn should_stop,
                  std::chrono::milliseconds slice = std::chrono::milliseconds(100)) {
    const auto start = Clock::now();
    while (true) {
        if (should_stop())
            return false;
        if (Clock::now() - start >= d)
            return true;
        std::this_thread::sleep_for(slice);
    }
}

}  // namespace tolvane
