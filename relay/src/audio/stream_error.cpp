/*
 * Turns stream errors into rate-limited warnings: every error reported through on_stream_error()
 * goes to one static limiter, whose admit() decides whether report_stream_error() logs it.
 */
#include "audio/stream_error.hpp"

#include <chrono>

#include "core/log.hpp"

namespace tolvane::audio {

bool StreamErrorLimiter::admit(Clock::time_point now) {
    std::call_once(base_once_, [&] { base_ = now; });
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - base_).count();
    const std::uint64_t now_ms = since < 0 ? 0 : static_cast<std::uint64_t>(since);
    const std::uint64_t last = last_warning_ms_.load();
    const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
    // Errors at 0, 400, 1000 and 1900 ms: only the third passes, since a refused error does not
    // move the last warning.
    if (elapsed < 1000)
        return false;
    last_warning_ms_.store(now_ms);
    return true;
}

void report_stream_error(StreamErrorLimiter& limiter, const Error& error, Clock::time_point now) {
    if (limiter.admit(now))
        log::warn(log::kAudio, "audio stream error: {}", error.joined());
}

void on_stream_error(const Error& error) {
    static StreamErrorLimiter limiter;
    report_stream_error(limiter, error, Clock::now());
}

}  // namespace tolvane::audio
