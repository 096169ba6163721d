#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tolvane::audio {

// At most one stream-error warning per 1000 ms. The base instant is taken at
// the first error and the last warning starts at 0 ms, so the first error
// and any within 1000 ms after it are not logged.
class StreamErrorLimiter {
  public:
    // True when an error at `now` is to be logged (and counts as the last
    // warning then).
    bool admit(Clock::time_point now);

  private:
    std::once_flag base_once_;
    Clock::time_point base_;
    std::atomic<std::uint64_t> last_warning_ms_{0};
};

// Logs Warn "audio stream error: {}" when `limiter` admits an error at `now`.
void report_stream_error(StreamErrorLimiter& limiter, const Error& error, Clock::time_point now);

// The error callback of every output stream; one limiter for the whole
// process.
void on_stream_error(const Error& error);

}  // namespace tolvane::audio
