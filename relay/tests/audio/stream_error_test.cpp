/*
 * Drives a limiter with times computed from one clock reading, so second-long gaps are tested
 * without sleeping; the last test passes errors through it to the log and counts the captured
 * lines.
 */
#include "audio/stream_error.hpp"

#include <gtest/gtest.h>

#include "audio/fd_capture.hpp"
#include "core/log.hpp"

namespace tolvane::audio {
namespace {

TEST(StreamErrorLimiter, FirstErrorSilentThenAtMostOneWarningPerSecond) {
    StreamErrorLimiter limiter;
    const auto base = Clock::now();
    struct Case {
        int at_ms;
        bool warned;
    };
    // The second runs from the first error or the last warning, and suppressed errors don't
    // restart it: 1200 warns though 500 came 700 ms earlier. After 2300, 3299 is 999 ms on and
    // silent, while 3300, exactly 1000 ms on, warns.
    const Case cases[] = {{0, false},    {500, false}, {1200, true},  {1500, false},
                          {2199, false}, {2300, true}, {3299, false}, {3300, true}};
    for (const auto& c : cases)
        EXPECT_EQ(limiter.admit(base + std::chrono::milliseconds(c.at_ms)), c.warned) << c.at_ms;
}

TEST(StreamErrorLimiter, AClockReadingBeforeTheBaseCountsAsZero) {
    StreamErrorLimiter limiter;
    const auto base = Clock::now();
    EXPECT_FALSE(limiter.admit(base));
    EXPECT_FALSE(limiter.admit(base - std::chrono::seconds(5)));
    // The earlier reading must not delay this warning, due 1000 ms after the first error.
    EXPECT_TRUE(limiter.admit(base + std::chrono::milliseconds(1000)));
}

TEST(StreamErrorLimiter, LogsTheWarningWithTheErrorChain) {
    init_test_logging();
    StreamErrorLimiter limiter;
    const auto base = Clock::now();
    FdCapture capture;
    const Error e = Error("buffer underrun", 32).context("alsa");
    report_stream_error(limiter, e, base);
    report_stream_error(limiter, e, base + std::chrono::milliseconds(999));
    report_stream_error(limiter, e, base + std::chrono::milliseconds(1000));
    const std::string err = capture.text();
    // Only the third report logs, with the context ahead of the message.
    EXPECT_EQ(testing::count_lines_containing(err,
                                              "WARN  tolvane_relay::audio] audio stream error: "
                                              "alsa: buffer underrun"),
              1u)
        << err;
}

}  // namespace
}  // namespace tolvane::audio
