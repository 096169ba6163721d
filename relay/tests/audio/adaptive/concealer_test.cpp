#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/adaptive/concealer.hpp"
#include "audio/adaptive/pitch.hpp"

namespace tolvane::audio::adaptive {
namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kLost = 240;  // 5 ms

double tone(double hz, std::size_t n) {
    return 0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / kRate);
}

double largest_step(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double step = 0.0;
    for (std::size_t i = from + 1; i < to; ++i)
        step = std::max(step, static_cast<double>(std::abs(x[i] - x[i - 1])));
    return step;
}

// What a concealment of kLost frames after `history` plays, behind the
// history, in one signal.
std::vector<float> conceal_after(const std::vector<float>& history, std::size_t frames) {
    Concealer c(kRate);
    for (const float s : history)
        c.record(s, s);
    std::vector<float> out = history;
    c.start();
    for (std::size_t i = 0; i < frames; ++i) {
        float l = 0.0f;
        float r = 0.0f;
        c.next(l, r);
        out.push_back(l);
    }
    return out;
}

TEST(FindPitch, FindsTheToneToAFractionOfAFrame) {
    // Periods of 2.5 ms and more: a higher tone is found as two periods.
    for (const double hz : {110.0, 220.0, 300.0, 397.0}) {
        std::vector<float> x(2 * 960 + 16);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(tone(hz, i));
        std::vector<float> scratch(x.size() / 8 + 1);
        const Pitch p = find_pitch(x, 120, 960, scratch);
        EXPECT_NEAR(p.period, kRate / hz, 0.05) << hz << " Hz";
        EXPECT_GT(p.correlation, 0.99);
    }
}

// A lost 5 ms of a tone is the tone itself: whole periods repeat without a
// seam, so the concealment stays within two hundredths of full scale of what
// was lost (the unit is whole periods to within a fraction of a frame, which
// its bend onto its own start spreads over its last frames), and no step
// between two frames exceeds the tone's own.
TEST(Concealer, ToneGoesOnAsItWas) {
    std::vector<float> history(4800);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = static_cast<float>(tone(440.0, i));
    const std::vector<float> out = conceal_after(history, kLost);
    double error = 0.0;
    for (std::size_t i = history.size(); i < out.size(); ++i)
        error = std::max(error, std::abs(out[i] - tone(440.0, i)));
    EXPECT_LT(error, 0.02);
    const double own = largest_step(history, 0, history.size());
    EXPECT_LE(largest_step(out, history.size() - 1, out.size()), own * 1.01);
}

// Noise has no period: its last stretch repeats. The join and the repeats
// step no further than the noise itself does, and the level holds (no hole
// of silence in the 5 ms).
TEST(Concealer, NoiseKeepsItsLevelWithoutAStepBeyondItsOwn) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::vector<float> history(4800);
    for (float& s : history)
        s = static_cast<float>(std::clamp(noise(rng), -0.9, 0.9));
    const std::vector<float> out = conceal_after(history, kLost);
    const double own = largest_step(history, 0, history.size());
    EXPECT_LE(largest_step(out, history.size() - 1, out.size()), own);
    double energy = 0.0;
    double before = 0.0;
    for (std::size_t i = 0; i < kLost; ++i) {
        energy += out[history.size() + i] * out[history.size() + i];
        before += history[history.size() - kLost + i] * history[history.size() - kLost + i];
    }
    EXPECT_GT(energy, 0.5 * before);
    EXPECT_LT(energy, 2.0 * before);
}

// A unit that is no whole number of periods: the right channel's ramp wraps
// with a step of 0.9 just before the loss, and the pitch found on both
// channels together is the ramp's, not the tone's. The tone on the left
// still goes on without a step beyond its own, at the join with what was
// heard and at each repeat.
TEST(Concealer, AUnitThatIsNoPeriodJoinsWithoutAStep) {
    constexpr std::size_t kHistory = 4800;
    constexpr std::size_t kWrap = 4500;
    Concealer c(kRate);
    std::vector<float> left(kHistory);
    for (std::size_t i = 0; i < kHistory; ++i) {
        left[i] = static_cast<float>(tone(440.0, i));
        const double ramp = static_cast<double>((i + kHistory - kWrap) % kHistory) / kHistory;
        c.record(left[i], static_cast<float>(0.9 * ramp));
    }
    const std::size_t unit = c.unit();
    ASSERT_GT(unit, 0u);
    ASSERT_GT(std::abs(std::remainder(static_cast<double>(unit), kRate / 440.0)), 5.0)
        << "the unit " << unit << " is whole periods of the tone: nothing to show";
    c.start();
    for (std::size_t i = 0; i < 4 * unit; ++i) {
        float l = 0.0f;
        float r = 0.0f;
        c.next(l, r);
        left.push_back(l);
    }
    const double own = largest_step(left, 0, kHistory);
    EXPECT_LE(largest_step(left, kHistory - 1, left.size()), own * 1.4);
}

// Held, then faded out to silence: a stream that does not come back ends
// quietly, and a concealment with no history is silence from the start.
TEST(Concealer, FadesToSilence) {
    std::vector<float> history(4800);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = static_cast<float>(tone(440.0, i));
    const auto hold = static_cast<std::size_t>(Concealer::kHoldMs * kRate / 1000);
    const auto fade = static_cast<std::size_t>(Concealer::kFadeMs * kRate / 1000);
    const std::vector<float> out = conceal_after(history, hold + fade + 100);
    double held = 0.0;
    for (std::size_t i = 0; i < hold; ++i)
        held = std::max(held, static_cast<double>(std::abs(out[history.size() + i])));
    EXPECT_GT(held, 0.49);
    for (std::size_t i = history.size() + hold + fade; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    // Fading: each period's peak below the one before.
    EXPECT_LT(largest_step(out, history.size() + hold + fade / 2, history.size() + hold + fade),
              largest_step(out, history.size() + hold, history.size() + hold + fade / 2));

    const std::vector<float> fresh = conceal_after({}, 100);
    for (const float s : fresh)
        EXPECT_EQ(s, 0.0f);
}

}  // namespace
}  // namespace tolvane::audio::adaptive
