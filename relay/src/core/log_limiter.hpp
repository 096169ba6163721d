#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace tolvane::log {

// Milliseconds of a monotonic clock.
using MonotonicMs = std::uint64_t (*)();
std::uint64_t monotonic_ms();

struct RateLimit {
    std::uint32_t per_window = 10;
    std::uint64_t window_ms = 1000;
};

// One log message that outside input can trigger, limited to `per_window`
// records per window. The first record after a window with suppressed records
// is preceded by one "{what}: {N} more suppressed" line. Use one limiter per
// message (a static at the call site):
//
//   static log::RateLimiter bad_message{log::Level::Warn, log::kControl,
//                                       "invalid control message"};
//   bad_message.log("invalid control message from {}: {}", from, text::peer_text(bytes));
//
// Thread-safe and lock-free. A suppressed record costs a clock read and two
// atomic operations: its arguments are neither formatted nor copied, so pass
// views (peer_text) rather than built strings. `target` and `what` must
// outlive the limiter (string literals, the log target constants).
class RateLimiter {
  public:
    constexpr RateLimiter(Level level, std::string_view target, std::string_view what,
                          MonotonicMs now_ms = monotonic_ms, RateLimit limit = {})
        : level_(level), target_(target), what_(what), now_ms_(now_ms), limit_(limit) {}
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    struct Admission {
        bool pass;
        // Records suppressed since the last summary, to be reported before
        // this one; 0 when nothing is owed or the record does not pass.
        std::uint64_t suppressed_before;
    };
    // Counts one record at `now_ms`: passes while the window that began with
    // the first passed record holds fewer than `per_window`; the first record
    // at or after the window's end opens a new window. A count suppressed
    // while another thread opens a new window goes into the next summary, so
    // none is lost.
    Admission admit(std::uint64_t now_ms) noexcept;

    // Writes the record through the process-wide logger when its level and
    // target are enabled and the limit lets it through.
    template <class... Args>
    void log(fmt::format_string<Args...> f, Args&&... args) {
        if (!level_may_pass(level_) || !enabled(level_, target_))
            return;
        emit([this](std::string_view m) { write(level_, target_, m); }, f,
             std::forward<Args>(args)...);
    }
    // The same through `logger`.
    template <class... Args>
    void log_to(const Logger& logger, fmt::format_string<Args...> f, Args&&... args) {
        if (!logger.enabled(level_, target_))
            return;
        emit([&](std::string_view m) { logger.log(level_, target_, m); }, f,
             std::forward<Args>(args)...);
    }

    // Writes the summary of the records suppressed so far, if any, without
    // waiting for the next record (e.g. when the session that received them
    // ends).
    void flush();
    void flush_to(const Logger& logger);

  private:
    template <class Sink, class... Args>
    void emit(Sink sink, fmt::format_string<Args...> f, Args&&... args) {
        const Admission a = admit(now_ms_());
        if (!a.pass)
            return;
        if (a.suppressed_before != 0)
            sink(summary(a.suppressed_before));
        sink(fmt::format(f, std::forward<Args>(args)...));
    }
    std::string summary(std::uint64_t suppressed) const;

    Level level_;
    std::string_view target_;
    std::string_view what_;
    MonotonicMs now_ms_;
    RateLimit limit_;
    // Start of the current window in ms (upper 48 bits) and records passed in
    // it (lower 16 bits), in one word so that both change together.
    std::atomic<std::uint64_t> window_{0};
    std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace tolvane::log
