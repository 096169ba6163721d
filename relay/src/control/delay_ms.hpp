#pragma once

#include <cmath>
#include <limits>

namespace tolvane::control {

// The wire's 64-bit "delay_ms" as the 32-bit value the relay keeps: nearest
// float, infinity beyond the float range (a plain cast would be undefined
// there), NaN kept.
inline float delay_ms_to_f32(double ms) {
    // Half an ulp above the largest float: from here on, nearest is infinity.
    constexpr double kOverflow = 0x1.ffffffp+127;
    if (ms >= kOverflow)
        return std::numeric_limits<float>::infinity();
    if (ms <= -kOverflow)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(ms);
}

}  // namespace tolvane::control
