#include "sim/paced_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/pacer.hpp"

namespace tolvane::sim {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 5'000 * kMs;

struct Sent {
    std::uint64_t n;
    std::int64_t at_ns;
    bool lost;
};

// Runs the loop on a clock that jumps to each deadline, for `count` packets
// of 240 frames at 48000 Hz (5 ms each without shaping).
std::vector<Sent> run(const SendShaping& shaping, std::size_t count) {
    std::int64_t now = kStart;
    PacedClock clock{[&] { return now; }, [&](std::int64_t t) { now = std::max(now, t); }};
    std::vector<Sent> sent;
    run_paced(
        {48000, 240, shaping}, clock, [&] { return sent.size() < count; }, [] { return true; },
        [&](std::uint64_t n, bool lost) {
            sent.push_back({n, now, lost});
        });
    return sent;
}

TEST(PacedLoop, PlainStreamIsOnTheGridAndLosesNothing) {
    const auto sent = run({}, 401);
    for (const auto& s : sent) {
        ASSERT_EQ(s.at_ns, kStart + static_cast<std::int64_t>(s.n) * 5 * kMs) << s.n;
        ASSERT_FALSE(s.lost);
    }
}

TEST(PacedLoop, ClockErrorScalesThePacingNotTheFrames) {
    // 400 packets are 96000 frames: 2 s of audio, sent in 2 s / (1 + ppm/10^6).
    struct Case {
        std::int32_t ppm;
        std::int64_t span_ns;
    };
    for (const Case c : {Case{0, 2'000'000'000}, Case{200, 1'999'600'079},
                         Case{-200, 2'000'400'080}, Case{100'000, 1'818'181'818}}) {
        SendShaping shaping;
        shaping.ppm = c.ppm;
        const auto sent = run(shaping, 401);
        EXPECT_EQ(sent.back().at_ns - sent.front().at_ns, c.span_ns) << c.ppm;
        // Frames per second of the clock: 48000 * (1 + ppm / 10^6), to rounding.
        const double rate = 96000.0 / (static_cast<double>(c.span_ns) * 1e-9);
        EXPECT_NEAR(rate, 48000.0 * (1 + c.ppm * 1e-6), 1e-3) << c.ppm;
    }
}

TEST(PacedLoop, StallHoldsPacketsAndSendsThemInOneBurst) {
    // After 100 ms, 300 ms of stall: packets 20..79 are due inside it and
    // leave when it ends, in order; none is dropped, even though the stall is
    // longer than the 200 ms after which a stream that fell behind skips ahead.
    SendShaping shaping;
    shaping.stall = Stall{100, 300};
    const auto sent = run(shaping, 120);
    ASSERT_EQ(sent.size(), 120u);
    for (const auto& s : sent) {
        EXPECT_EQ(s.n, static_cast<std::uint64_t>(&s - sent.data()));
        EXPECT_FALSE(s.lost);
        const std::int64_t deadline = kStart + static_cast<std::int64_t>(s.n) * 5 * kMs;
        const bool held = s.n >= 20 && s.n < 80;
        EXPECT_EQ(s.at_ns, held ? kStart + 400 * kMs : deadline) << s.n;
    }
}

TEST(PacedLoop, JitterDelaysWithinBoundsAndRepeatsWithTheSeed) {
    SendShaping shaping;
    shaping.jitter_ms = 4;
    shaping.seed = 11;
    const auto a = run(shaping, 300);
    const auto b = run(shaping, 300);
    shaping.seed = 12;
    const auto other = run(shaping, 300);
    bool differs = false;
    std::int64_t latest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::int64_t late = a[i].at_ns - (kStart + static_cast<std::int64_t>(i) * 5 * kMs);
        // A packet leaves at its own deadline plus jitter, or right after the
        // packet before it when that one was later.
        EXPECT_GE(late, 0);
        EXPECT_LE(late, 4 * kMs);
        latest = std::max(latest, late);
        EXPECT_EQ(a[i].at_ns, b[i].at_ns) << i;
        differs = differs || a[i].at_ns != other[i].at_ns;
    }
    EXPECT_GT(latest, 3 * kMs);
    EXPECT_TRUE(differs);
}

TEST(PacedLoop, LossIsSeededAndNearItsRate) {
    auto lost_of = [](double percent, std::optional<std::uint64_t> seed) {
        SendShaping shaping;
        shaping.loss_percent = percent;
        shaping.seed = seed;
        std::vector<std::uint64_t> lost;
        for (const auto& s : run(shaping, 10'000))
            if (s.lost)
                lost.push_back(s.n);
        return lost;
    };
    const auto a = lost_of(5, 7);
    EXPECT_EQ(a, lost_of(5, 7));
    EXPECT_NE(a, lost_of(5, 8));
    // 5% of 10000: 500, binomial standard deviation about 22.
    EXPECT_GT(a.size(), 400u);
    EXPECT_LT(a.size(), 600u);
    EXPECT_TRUE(lost_of(0, 7).empty());
    EXPECT_EQ(lost_of(100, std::nullopt).size(), 10'000u);
    // Jitter settings do not change which packets are lost.
    SendShaping jittered;
    jittered.loss_percent = 5;
    jittered.seed = 7;
    jittered.jitter_ms = 3;
    std::vector<std::uint64_t> with_jitter;
    for (const auto& s : run(jittered, 10'000))
        if (s.lost)
            with_jitter.push_back(s.n);
    EXPECT_EQ(with_jitter, a);
}

TEST(PacedLoop, BurstLossLosesRunsOfPacketsOnAFixedPeriod) {
    // 5 ms packets. Every 100 ms: packets 20..22, 40..42, ... Every 12 ms,
    // not a whole number of packets: the first packet at or after 12, 24,
    // 36, 48, 60 ms is 3, 5, 8, 10, 12. A burst longer than its period loses
    // everything after the first one begins.
    struct Case {
        BurstLoss burst;
        std::size_t packets;
        std::vector<std::uint64_t> lost;
    };
    for (const Case& c :
         {Case{{3, 100}, 44, {20, 21, 22, 40, 41, 42}}, Case{{1, 12}, 14, {3, 5, 8, 10, 12}},
          Case{{2, 12}, 14, {3, 4, 5, 6, 8, 9, 10, 11, 12, 13}},
          Case{{30, 50}, 14, {10, 11, 12, 13}}}) {
        SendShaping shaping;
        shaping.burst_loss = c.burst;
        std::vector<std::uint64_t> lost;
        for (const auto& s : run(shaping, c.packets))
            if (s.lost)
                lost.push_back(s.n);
        EXPECT_EQ(lost, c.lost) << c.burst.count << " every " << c.burst.every_ms;
    }

    // With random loss besides: the packets lost at random are the same, and
    // every burst is lost as well.
    SendShaping random;
    random.loss_percent = 10;
    random.seed = 3;
    SendShaping both = random;
    both.burst_loss = BurstLoss{3, 100};
    const auto a = run(random, 2000);
    const auto b = run(both, 2000);
    for (std::size_t n = 0; n < a.size(); ++n) {
        const bool in_burst = n >= 20 && n % 20 < 3;
        EXPECT_EQ(b[n].lost, a[n].lost || in_burst) << n;
    }
}

TEST(PacedLoop, DescribesItsShaping) {
    EXPECT_EQ(describe({}), "");
    SendShaping s;
    s.jitter_ms = 4;
    s.ppm = -200;
    s.stall = Stall{5000, 100};
    s.loss_percent = 2.5;
    s.burst_loss = BurstLoss{3, 10000};
    s.seed = 9;
    EXPECT_EQ(describe(s),
              ", up to 4 ms send jitter, sender clock -200 ppm, a 100 ms stall after 5000 ms, "
              "2.5% packet loss, 3 packets lost in a row every 10000 ms (seed 9)");
}

}  // namespace
}  // namespace tolvane::sim
