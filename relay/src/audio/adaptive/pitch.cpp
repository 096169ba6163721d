#include "audio/adaptive/pitch.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane::audio::adaptive {

namespace {

constexpr std::size_t kDecimation = 8;
// Of the lags at least this good relative to the best, the shortest.
constexpr double kNearlyBest = 0.95;

// Normalised correlation of the last `window` values with those `lag`
// earlier.
double correlation(std::span<const float> x, std::size_t window, std::size_t lag) {
    const std::size_t end = x.size();
    double xy = 0.0;
    double xx = 0.0;
    double yy = 0.0;
    for (std::size_t i = end - window; i < end; ++i) {
        const double a = x[i];
        const double b = x[i - lag];
        xy += a * b;
        xx += a * a;
        yy += b * b;
    }
    const double norm = std::sqrt(xx * yy);
    return norm > 1e-12 ? xy / norm : 0.0;
}

}  // namespace

Pitch find_pitch(std::span<const float> mono, std::size_t min_period, std::size_t max_period,
                 std::span<float> scratch) {
    const std::size_t n = mono.size() / kDecimation;
    const std::size_t lo = std::max<std::size_t>(min_period / kDecimation, 2);
    const std::size_t hi = max_period / kDecimation;
    if (n == 0 || hi <= lo || scratch.size() < n || 2 * hi > n)
        return {};
    for (std::size_t i = 0; i < n; ++i) {
        float s = 0.0f;
        for (std::size_t k = 0; k < kDecimation; ++k)
            s += mono[i * kDecimation + k];
        scratch[i] = s;
    }
    const std::span<const float> coarse = scratch.first(n);
    const std::size_t window = n - hi;
    double best = -1.0;
    for (std::size_t lag = lo; lag <= hi; ++lag)
        best = std::max(best, correlation(coarse, window, lag));
    if (best <= 0.0)
        return {};
    // The first local peak nearly as good as the best, walking up from the
    // shortest lag with three correlations in hand.
    std::size_t pick = lo;
    double prev = -2.0;
    double cur = correlation(coarse, window, lo);
    for (std::size_t lag = lo; lag <= hi; ++lag) {
        const double next = lag < hi ? correlation(coarse, window, lag + 1) : -2.0;
        if (cur >= prev && cur >= next && cur >= kNearlyBest * best) {
            pick = lag;
            break;
        }
        prev = cur;
        cur = next;
    }
    // Full rate around the coarse lag, then a parabola through the best
    // three for the fraction.
    const std::size_t full_window = mono.size() - max_period - kDecimation;
    const std::size_t from = std::max(pick * kDecimation - kDecimation, min_period);
    const std::size_t to = std::min(pick * kDecimation + kDecimation, max_period);
    std::size_t lag = from;
    double c_best = -2.0;
    for (std::size_t l = from; l <= to; ++l)
        if (const double c = correlation(mono, full_window, l); c > c_best) {
            c_best = c;
            lag = l;
        }
    double period = static_cast<double>(lag);
    if (lag > from && lag < to) {
        const double a = correlation(mono, full_window, lag - 1);
        const double b = c_best;
        const double c = correlation(mono, full_window, lag + 1);
        const double denom = a - 2.0 * b + c;
        if (denom < 0.0)
            period += std::clamp(0.5 * (a - c) / denom, -0.5, 0.5);
    }
    return {period, c_best};
}

}  // namespace tolvane::audio::adaptive
