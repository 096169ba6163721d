#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace tolvane
