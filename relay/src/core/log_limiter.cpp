/*
 * Lets a limited number of log lines through per time window and counts the rest. admit() keeps
 * the window in one atomic word, so threads agree on it without a lock. The suppressed count goes
 * to the caller that opens the next window or to a flush, whichever takes it first.
 */
#include "core/log_limiter.hpp"

#include <algorithm>
#include <chrono>

namespace tolvane::log {

namespace {

// The low 16 bits of the word count lines passed; the upper 48 hold the window's start in
// milliseconds.
constexpr unsigned kCountBits = 16;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
constexpr std::uint64_t kStartMask = ~std::uint64_t{0} >> kCountBits;

}  // namespace

std::uint64_t monotonic_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

RateLimiter::Admission RateLimiter::admit(std::uint64_t now_ms) noexcept {
    const std::uint64_t now = now_ms & kStartMask;
    // Capped at 65535, since one more would carry into the start time.
    const std::uint64_t per_window = std::min<std::uint64_t>(limit_.per_window, kCountMask);
    std::uint64_t w = window_.load(std::memory_order_relaxed);
    while (true) {
        const std::uint64_t start = w >> kCountBits;
        const std::uint64_t passed = w & kCountMask;
        // A reading a little behind the window's start belongs to it: the
        // thread read the clock before another one opened the window. Only a
        // clock a whole window behind (it was set back) opens a new one.
        const std::uint64_t ahead = (now - start) & kStartMask;
        const std::uint64_t behind = (start - now) & kStartMask;
        // Differences wrap at 48 bits. For a 1000 ms window opened at 5000, a reading of 4990 is
        // 10 behind and stays in it; 6000 is 1000 ahead and hugely behind, so it opens a new one.
        if (ahead >= limit_.window_ms && behind >= limit_.window_ms) {
            if (window_.compare_exchange_weak(w, (now << kCountBits) | 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed))
                return {true, suppressed_.exchange(0, std::memory_order_acq_rel)};
        } else if (passed < per_window) {
            // On failure `w` holds the current word and the loop decides afresh.
            if (window_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed))
                return {true, 0};
        } else {
            suppressed_.fetch_add(1, std::memory_order_relaxed);
            return {false, 0};
        }
    }
}

void RateLimiter::flush() {
    // Tested before the exchange, so a disabled level does not lose the count.
    if (suppressed_.load(std::memory_order_relaxed) == 0 || !enabled(level_, target_))
        return;
    if (const std::uint64_t n = suppressed_.exchange(0, std::memory_order_acq_rel))
        write(level_, target_, summary(n));
}

void RateLimiter::flush_to(const Logger& logger) {
    if (suppressed_.load(std::memory_order_relaxed) == 0 || !logger.enabled(level_, target_))
        return;
    // Zero here means another thread took the count after the check above.
    if (const std::uint64_t n = suppressed_.exchange(0, std::memory_order_acq_rel))
        logger.log(level_, target_, summary(n));
}

std::string RateLimiter::summary(std::uint64_t suppressed) const {
    return fmt::format("{}: {} more suppressed", what_, suppressed);
}

}  // namespace tolvane::log
