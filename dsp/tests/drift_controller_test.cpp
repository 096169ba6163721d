#include "tolvane/dsp/drift_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <ostream>
#include <random>

namespace tolvane::dsp {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr double kRate = 48000.0;
constexpr double kTarget = 480.0;                                 // 10 ms
constexpr double kOneMs = kRate / 1000.0;                         // frames
constexpr nanoseconds kPeriod = std::chrono::microseconds(2500);  // 120 frames
constexpr double kPacketFrames = 240.0;                           // 5 ms datagrams

// A queue between a sender whose clock runs `sender_ppm` off the device's and
// a device that drains it at its rate times the controller's ratio, measured
// once per device period. The measurement carries the spread of whole packets
// arriving between periods and of network jitter as noise (uniform, +-half a
// packet by default) around the true fill. Virtual time.
class Queue {
  public:
    Queue(double sender_ppm, double start_fill, double noise_frames = kPacketFrames / 2)
        : sender_rate_(kRate * (1.0 + sender_ppm * 1e-6)),
          fill_(start_fill),
          noise_(-noise_frames, noise_frames) {}

    // Advances one period at `ratio`; returns the measurement to feed in.
    double step(double ratio) {
        const double dt = std::chrono::duration<double>(kPeriod).count();
        fill_ += (sender_rate_ - kRate * ratio) * dt;
        now_ += kPeriod;
        return fill_ + noise_(rng_);
    }
    double fill() const { return fill_; }
    nanoseconds now() const { return now_; }

  private:
    double sender_rate_;
    double fill_;
    std::uniform_real_distribution<double> noise_;
    nanoseconds now_{milliseconds(1234)};
    std::minstd_rand rng_{42};
};

DriftControllerConfig config() {
    DriftControllerConfig c;
    c.target_frames = kTarget;
    c.frame_rate = kRate;
    return c;
}

// Runs `seconds` of virtual time; calls `watch(second, queue, controller)`
// once per period.
template <class Watch>
void run(DriftController& dc, Queue& q, double seconds, Watch watch) {
    const auto periods = static_cast<std::size_t>(seconds / 0.0025);
    double ratio = dc.ratio();
    for (std::size_t i = 0; i < periods; ++i) {
        const double measured = q.step(ratio);
        ratio = dc.update(measured, q.now());
        watch(static_cast<double>(i) * 0.0025, q, dc);
    }
}

class SkewedSender : public ::testing::TestWithParam<double> {};

// A sender 200 ppm fast or slow (and one far beyond what clocks differ by):
// the fill stays within 1 ms of its target all along and within half of that
// once settled, for ten minutes; the ratio, averaged over the last minute,
// matches the clock difference, and the learned drift is close to it.
TEST_P(SkewedSender, HoldsTheFillAtItsTarget) {
    const double ppm = GetParam();
    DriftController dc(config());
    Queue q(ppm, kTarget);
    double worst = 0.0;
    double worst_settled = 0.0;
    double ppm_sum = 0.0;
    std::size_t ppm_count = 0;
    run(dc, q, 600.0, [&](double t, const Queue& queue, const DriftController& c) {
        const double err = std::abs(queue.fill() - kTarget);
        worst = std::max(worst, err);
        if (t > 30.0)
            worst_settled = std::max(worst_settled, err);
        if (t > 540.0) {
            ppm_sum += c.ppm();
            ++ppm_count;
        }
    });
    EXPECT_LT(worst, kOneMs) << "frames off the target at worst";
    EXPECT_LT(worst_settled, kOneMs / 2);
    EXPECT_NEAR(ppm_sum / static_cast<double>(ppm_count), ppm, 2.0);
    EXPECT_NEAR(dc.drift_ppm(), ppm, 30.0);
}

INSTANTIATE_TEST_SUITE_P(Ppm, SkewedSender, ::testing::Values(200.0, -200.0, 0.0, 600.0));

// Far off the target, the correction sits at the bound and no further, in
// either direction; the integral does not wind up meanwhile, so once the fill
// is back the ratio is near 1 again at the next window.
TEST(DriftController, ClampsAtTheBoundWithoutWindingUp) {
    for (double sign : {1.0, -1.0}) {
        DriftController dc(config());
        nanoseconds now{0};
        for (int i = 0; i < 60 * 400; ++i) {
            now += kPeriod;
            dc.update(kTarget + sign * kRate, now);
        }
        EXPECT_DOUBLE_EQ(dc.ppm(), sign * 1000.0);
        EXPECT_DOUBLE_EQ(dc.ratio(), 1.0 + sign * 1e-3);
        for (int i = 0; i < 41; ++i) {
            now += kPeriod;
            dc.update(kTarget, now);
        }
        EXPECT_LT(std::abs(dc.ppm()), 50.0) << sign;
    }
}

// A single wild measurement (a burst counted twice, a stale device delay) is
// never the median of its window. It moves the ratio no more than a shift of
// the median by one rank does: next to nothing with a clean fill, within the
// noise with a noisy one (a mean would put the ratio at its bound).
TEST(DriftController, IgnoresASingleOutlier) {
    struct Case {
        double noise_frames;
        double max_ppm_apart;
        double max_frames_apart;
    };
    for (const Case& c : {Case{0.0, 0.01, 1e-3}, Case{kPacketFrames / 2, 200.0, 1.0}}) {
        for (double outlier : {kTarget + 100 * kRate, -kRate}) {
            DriftController plain(config());
            DriftController hit(config());
            Queue qa(200.0, kTarget, c.noise_frames);
            Queue qb(200.0, kTarget, c.noise_frames);
            double ra = 1.0;
            double rb = 1.0;
            double ppm_apart = 0.0;
            double frames_apart = 0.0;
            for (int i = 0; i < 40 * 400; ++i) {
                const double a = qa.step(ra);
                const double b = qb.step(rb);
                ra = plain.update(a, qa.now());
                rb = hit.update(i == 20 * 400 ? outlier : b, qb.now());
                ppm_apart = std::max(ppm_apart, std::abs(ra - rb) * 1e6);
                frames_apart = std::max(frames_apart, std::abs(qa.fill() - qb.fill()));
            }
            EXPECT_LE(ppm_apart, c.max_ppm_apart) << c.noise_frames << " " << outlier;
            EXPECT_LE(frames_apart, c.max_frames_apart) << c.noise_frames << " " << outlier;
        }
    }
}

struct Offset {
    double start_ms;
    double max_overshoot_ms;
};

void PrintTo(const Offset& o, std::ostream* os) {
    *os << o.start_ms << " ms off";
}

class StartOffset : public ::testing::TestWithParam<Offset> {};

// From a fill off its target (a prefill that overshot, a queue left short),
// the fill comes back without ringing: it crosses the target at most once,
// overshoots by a bounded amount and ends within a tenth of a ms.
TEST_P(StartOffset, ReturnsWithoutOscillation) {
    const auto [start_ms, max_overshoot_ms] = GetParam();
    DriftController dc(config());
    Queue q(0.0, kTarget + start_ms * kOneMs, 0.0);
    const double sign = start_ms > 0 ? 1.0 : -1.0;
    double overshoot = 0.0;
    int crossings = 0;
    double last_side = sign;
    run(dc, q, 240.0, [&](double, const Queue& queue, const DriftController&) {
        const double err_ms = (queue.fill() - kTarget) / kOneMs;
        overshoot = std::max(overshoot, -sign * err_ms);
        // Sides count only beyond a small band, so that a settled fill
        // hovering at the target is not taken for ringing.
        if (std::abs(err_ms) > 0.02) {
            const double side = err_ms > 0 ? 1.0 : -1.0;
            crossings += side != last_side;
            last_side = side;
        }
    });
    EXPECT_LE(crossings, 1);
    EXPECT_LT(overshoot, max_overshoot_ms);
    EXPECT_LT(std::abs(q.fill() - kTarget), kOneMs / 10);
}

INSTANTIATE_TEST_SUITE_P(Offsets, StartOffset,
                         ::testing::Values(Offset{1.0, 0.2}, Offset{-1.0, 0.2}, Offset{5.0, 0.4},
                                           Offset{-20.0, 0.4}));

// Before its first window closes the controller asks for no correction; a
// restart after an under-run keeps the learned clock difference, a reset
// forgets it.
TEST(DriftController, RestartKeepsTheLearnedDriftAndResetForgetsIt) {
    DriftController dc(config());
    EXPECT_EQ(dc.update(kTarget + kRate, nanoseconds{0}), 1.0);
    dc.reset();
    Queue q(-200.0, kTarget);
    run(dc, q, 120.0, [](double, const Queue&, const DriftController&) {});
    const double learned = dc.drift_ppm();
    ASSERT_NEAR(learned, -200.0, 30.0);
    dc.restart();
    EXPECT_DOUBLE_EQ(dc.ppm(), learned);
    // The restarted window is a new one: a measurement far off moves nothing yet.
    EXPECT_DOUBLE_EQ(dc.update(0.0, q.now()), 1.0 + learned * 1e-6);
    dc.reset();
    EXPECT_EQ(dc.ratio(), 1.0);
    EXPECT_EQ(dc.drift_ppm(), 0.0);
    EXPECT_EQ(dc.filtered_fill(), kTarget);
}

// The window is one of time: a caller with long periods still gets a step
// per window, with at least three measurements to take a median of; a caller
// with very short ones closes it when it is full.
TEST(DriftController, ClosesAWindowByTimeOrWhenFull) {
    DriftController slow(config());
    nanoseconds now{0};
    int steps = 0;
    double last = slow.ratio();
    for (int i = 0; i < 30; ++i) {
        now += milliseconds(50);
        const double r = slow.update(kTarget + kOneMs, now);
        steps += r != last;
        last = r;
    }
    EXPECT_EQ(steps, 10);  // every third measurement (150 ms >= 100 ms)

    DriftController fast(config());
    now = nanoseconds{0};
    for (std::size_t i = 0; i + 1 < DriftController::kMaxWindowMeasurements; ++i) {
        now += std::chrono::microseconds(100);
        ASSERT_EQ(fast.update(kTarget + kOneMs, now), 1.0);
    }
    EXPECT_GT(fast.update(kTarget + kOneMs, now), 1.0);
    EXPECT_EQ(fast.filtered_fill(), kTarget + kOneMs);
}

// The rank picks which of a window's sorted measurements is its fill: the
// median by default, a higher one to follow the fullest moments.
TEST(DriftController, FiltersEachWindowToItsRank) {
    struct Case {
        double rank;
        double expected;
    };
    for (const Case c : {Case{0.5, 50.0}, Case{0.9, 90.0}, Case{0.0, 0.0}, Case{1.0, 100.0}}) {
        DriftControllerConfig cfg = config();
        cfg.rank = c.rank;
        DriftController d(cfg);
        nanoseconds now{0};
        // 0, 10, ..., 100 in a shuffled order, then one more to close the window.
        for (const int v : {30, 100, 0, 60, 20, 90, 50, 10, 80, 40, 70}) {
            now += milliseconds(9);
            d.update(v, now);
        }
        d.update(0, now + milliseconds(100));
        EXPECT_EQ(d.filtered_fill(), c.expected) << c.rank;
    }
}

}  // namespace
}  // namespace tolvane::dsp
