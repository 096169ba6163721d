#include "sim/pacer.hpp"

#include <gtest/gtest.h>

#include "sim/latency_marker.hpp"

namespace tolvane::sim {
namespace {

TEST(Pacer, FramesToNanoseconds) {
    EXPECT_EQ(frames_to_ns(0, 48000), 0);
    EXPECT_EQ(frames_to_ns(240, 48000), 5'000'000);
    EXPECT_EQ(frames_to_ns(48000, 48000), 1'000'000'000);
    EXPECT_EQ(frames_to_ns(441, 44100), 10'000'000);
    // 256 frames at 44100 Hz are 5804988.66 ns: rounded down.
    EXPECT_EQ(frames_to_ns(256, 44100), 5'804'988);
    // A year of audio does not overflow.
    const std::uint64_t year = 48000ull * 3600 * 24 * 365;
    EXPECT_EQ(frames_to_ns(year, 48000), 3600ll * 24 * 365 * 1'000'000'000);
}

TEST(Pacer, ClockErrorInPartsPerMillion) {
    // 48000 frames on a clock 200 ppm fast take 1 s / 1.0002.
    EXPECT_EQ(frames_to_ns(48000, 48000, 200), 999'800'039);
    EXPECT_EQ(frames_to_ns(48000, 48000, -200), 1'000'200'040);
    EXPECT_EQ(frames_to_ns(48000, 48000, 0), 1'000'000'000);
    // Ten hours at -100000 ppm: no overflow, exact to the nanosecond.
    const std::uint64_t hours = 48000ull * 3600 * 10;
    EXPECT_EQ(frames_to_ns(hours, 48000, -100'000), 40'000'000'000'000);
    Pacer fast(0, 48000, 240, 1000);
    EXPECT_EQ(fast.deadline_ns(200), 999'000'999);
    fast.rebase(200, 5'000'000'000);
    EXPECT_EQ(fast.deadline_ns(400), 5'999'000'999);
}

TEST(Pacer, DeadlinesDoNotDrift) {
    // 256 frames at 44100 Hz is not a whole number of nanoseconds; every
    // deadline is still the exact time of its frames, rounded down once.
    const std::int64_t start = 123'456'789;
    Pacer pacer(start, 44100, 256);
    for (std::uint64_t n : {0ull, 1ull, 2ull, 1000ull, 172265ull, 10'000'000ull}) {
        const auto exact =
            static_cast<std::int64_t>(static_cast<__int128>(n) * 256 * 1'000'000'000 / 44100);
        EXPECT_EQ(pacer.deadline_ns(n) - start, exact) << n;
    }
    // 200 packets of 240 frames at 48000 Hz are exactly one second.
    Pacer even(start, 48000, 240);
    EXPECT_EQ(even.deadline_ns(200) - start, 1'000'000'000);
    EXPECT_EQ(even.deadline_ns(200 * 3600) - start, 3600ll * 1'000'000'000);
}

TEST(Pacer, RebaseRestartsTheGridAtAPacket) {
    Pacer pacer(0, 48000, 240);
    pacer.rebase(1000, 7'000'000'000);
    EXPECT_EQ(pacer.deadline_ns(1000), 7'000'000'000);
    EXPECT_EQ(pacer.deadline_ns(1200), 8'000'000'000);
}

TEST(Pacer, SleepUntilReachesTheDeadline) {
    const std::int64_t deadline = monotonic_ns() + 2'000'000;
    sleep_until_ns(deadline);
    EXPECT_GE(monotonic_ns(), deadline);
    // A deadline in the past returns at once.
    sleep_until_ns(deadline - 1'000'000'000);
}

TEST(LatencyMarker, OnePacketPerIntervalCarriesTheMarker) {
    struct Case {
        std::uint64_t interval;
        std::uint32_t fpp;
    };
    for (const Case c : {Case{4800, 240}, Case{1000, 240}, Case{240, 240}, Case{4410, 256}}) {
        MarkerSchedule schedule(c.interval);
        std::uint64_t expected = 0;
        for (std::uint64_t n = 0; n < 2000; ++n) {
            const std::uint64_t first = n * c.fpp;
            auto k = schedule.marker_in(first, c.fpp);
            const bool holds = expected * c.interval < first + c.fpp;
            ASSERT_EQ(k.has_value(), holds) << c.interval << "/" << c.fpp << " packet " << n;
            if (k) {
                EXPECT_EQ(*k, expected);
                EXPECT_GE(expected * c.interval, first);
                ++expected;
            }
        }
    }
}

TEST(LatencyMarker, PatternIsFullScaleAlternation) {
    std::vector<std::int16_t> s(2 * 6, 100);
    write_marker(s);
    EXPECT_EQ(s, (std::vector<std::int16_t>{32767, 32767, -32768, -32768, 32767, 32767, -32768,
                                            -32768, 100, 100, 100, 100}));
    // A packet shorter than the marker gets what fits.
    std::vector<std::int16_t> tiny(2, 0);
    write_marker(tiny);
    EXPECT_EQ(tiny, (std::vector<std::int16_t>{32767, 32767}));
}

}  // namespace
}  // namespace tolvane::sim
