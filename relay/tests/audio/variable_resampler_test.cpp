#include "audio/variable_resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/sample_ring.hpp"

namespace tolvane::audio {
namespace {

constexpr double kTone = 440.0;
constexpr double kAmplitude = 0.5;

// An endless tone at `rate`, pulled the way the output thread pulls from the
// ring: every channel carries it, channel c shifted by c quarter periods.
class Tone {
  public:
    Tone(double rate, std::size_t channels) : rate_(rate), channels_(channels) {}
    std::size_t operator()(std::span<float> buffer) {
        const std::size_t frames = buffer.size() / channels_;
        for (std::size_t i = 0; i < frames; ++i, ++frame_) {
            const double t = 2.0 * std::numbers::pi * kTone * static_cast<double>(frame_) / rate_;
            for (std::size_t c = 0; c < channels_; ++c)
                buffer[i * channels_ + c] = static_cast<float>(
                    kAmplitude * std::sin(t + static_cast<double>(c) * std::numbers::pi / 2));
        }
        pulled_ += frames;
        return frames;
    }
    std::size_t pulled() const { return pulled_; }

  private:
    double rate_;
    std::size_t channels_;
    std::size_t frame_ = 0;
    std::size_t pulled_ = 0;
};

VariableResampler make(unsigned in, unsigned out, std::size_t channels) {
    auto r = VariableResampler::create(in, out, channels, 1024);
    EXPECT_TRUE(r.has_value()) << r.error().joined();
    return std::move(*r);
}

// Renders `seconds` of output in device periods; returns channel `c` of it,
// without the first tenth of a second (the filter filling up).
std::vector<double> render_channel(VariableResampler& r, Tone& tone, double seconds,
                                   std::size_t period, std::size_t c = 0) {
    const std::size_t ch = r.channels();
    std::vector<float> out(period * ch);
    std::vector<double> kept;
    const auto total = static_cast<std::size_t>(seconds * r.out_rate());
    for (std::size_t done = 0; done < total; done += period) {
        EXPECT_EQ(r.render(out, tone), period);
        for (std::size_t i = 0; i < period; ++i)
            if (done + i >= r.out_rate() / 10)
                kept.push_back(out[i * ch + c]);
    }
    return kept;
}

// Frequency from the first and the last rising zero crossing, each placed
// between its two samples by linear interpolation.
double measured_hz(const std::vector<double>& x, double rate) {
    double first = -1.0;
    double last = -1.0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0 && x[i] >= 0.0) {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : static_cast<double>(crossings - 1) * rate / (last - first);
}

struct Conversion {
    unsigned in_rate;
    unsigned out_rate;
    std::size_t channels;
    double ratio;
};

void PrintTo(const Conversion& c, std::ostream* os) {
    *os << c.in_rate << "->" << c.out_rate << " Hz, " << c.channels << " ch, ratio " << c.ratio;
}

class ToneThrough : public ::testing::TestWithParam<Conversion> {};

// A 440 Hz tone at the input's rate comes out at 440 Hz at the output's rate
// (times the ratio, which speeds the stream up or slows it down), at its
// level, on every channel.
TEST_P(ToneThrough, KeepsItsPitchAndLevel) {
    const Conversion c = GetParam();
    VariableResampler r = make(c.in_rate, c.out_rate, c.channels);
    r.set_ratio(c.ratio);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
        r.reset();
        Tone tone(c.in_rate, c.channels);
        const auto x = render_channel(r, tone, 2.0, 240, ch);
        EXPECT_NEAR(measured_hz(x, c.out_rate), kTone * c.ratio, 0.01) << "channel " << ch;
        const double peak = std::abs(*std::max_element(
            x.begin(), x.end(), [](double a, double b) { return std::abs(a) < std::abs(b); }));
        EXPECT_NEAR(peak, kAmplitude, kAmplitude * 0.002) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ToneThrough,
    ::testing::Values(Conversion{48000, 44100, 2, 1.0}, Conversion{48000, 48000, 2, 1.0},
                      Conversion{44100, 48000, 1, 1.0}, Conversion{48000, 96000, 4, 1.0},
                      Conversion{48000, 44100, 2, 1.001}, Conversion{48000, 48000, 2, 0.999}));

// A new ratio every period, swinging across the whole range a drift
// controller uses, makes no step: the tone's second difference (its
// curvature, which a click or a jump of phase would show as a spike) stays
// at what a clean 440 Hz sine has.
TEST(VariableResampler, RatioChangesMakeNoDiscontinuity) {
    VariableResampler r = make(48000, 44100, 2);
    Tone tone(48000, 2);
    const std::size_t period = 110;
    std::vector<float> out(period * 2);
    std::vector<double> left;
    std::minstd_rand rng(3);
    std::uniform_real_distribution<double> ratio(0.999, 1.001);
    for (int p = 0; p < 800; ++p) {
        r.set_ratio(p % 4 < 2 ? (p % 2 ? 1.001 : 0.999) : ratio(rng));
        ASSERT_EQ(r.render(out, tone), period);
        for (std::size_t i = 0; i < period; ++i)
            left.push_back(out[2 * i]);
    }
    const double w = 2.0 * std::numbers::pi * kTone / 44100.0;
    const double clean = kAmplitude * w * w;  // the largest second difference of the sine
    double worst = 0.0;
    for (std::size_t i = 4410 + 1; i + 1 < left.size(); ++i)
        worst = std::max(worst, std::abs(left[i + 1] - 2 * left[i] + left[i - 1]));
    EXPECT_LT(worst, clean * 1.01 + 1e-5);
    EXPECT_GT(worst, clean * 0.9) << "no tone came through";
}

// held_frames() is the input taken in and not yet heard: input pulled minus
// held frames moves by exactly the output's worth of input, at whatever ratio.
TEST(VariableResampler, HeldFramesAccountForAllInputPulled) {
    VariableResampler r = make(48000, 44100, 2);
    Tone tone(48000, 2);
    std::vector<float> out(2 * 441);
    ASSERT_EQ(r.render(out, tone), 441u);
    double position = static_cast<double>(tone.pulled()) - r.held_frames();
    for (int p = 0; p < 200; ++p) {
        const double ratio = 1.0 + 0.001 * std::sin(p / 10.0);
        r.set_ratio(ratio);
        ASSERT_EQ(r.render(out, tone), 441u);
        const double next = static_cast<double>(tone.pulled()) - r.held_frames();
        // The filter glides to a new ratio, so one period's step lies between
        // what the old and the new ratio would give.
        const double step = next - position;
        EXPECT_NEAR(step, 480.0, 480.0 * 0.0021) << "period " << p;
        position = next;
    }
    EXPECT_LE(r.held_frames(), static_cast<double>(r.filter_frames() + 1024));
    EXPECT_GE(r.held_frames(), static_cast<double>(r.filter_frames()) / 2);
}

// Pulling from the ring: when it runs dry, render() returns what it could
// make and leaves the rest of the buffer alone; once input arrives again it
// goes on.
TEST(VariableResampler, RenderFromARingStopsWhereTheRingRunsDry) {
    auto ends = create_ring(4800);
    ASSERT_TRUE(ends.has_value());
    auto& [producer, consumer] = *ends;
    VariableResampler r = make(48000, 48000, 2);
    auto pull = [&](std::span<float> buf) { return consumer.pop_frames(buf, 2); };
    std::vector<float> block(2 * 1000, 0.25f);
    ASSERT_EQ(producer.push_frames(block, 2), 1000u);

    std::vector<float> out(2 * 240);
    std::size_t total = 0;
    std::size_t got = 240;
    for (int i = 0; i < 10 && got == 240; ++i) {
        std::fill(out.begin(), out.end(), -9.0f);
        got = r.render(out, pull);
        total += got;
    }
    EXPECT_LT(got, 240u);
    EXPECT_EQ(out[2 * 239], -9.0f) << "wrote past what it returned";
    // Everything came out but what the filter still reaches ahead.
    EXPECT_EQ(total + r.filter_frames(), 1000u);
    EXPECT_EQ(consumer.fill(), 0u);

    ASSERT_EQ(producer.push_frames(block, 2), 1000u);
    EXPECT_EQ(r.render(out, pull), 240u);
    EXPECT_NEAR(out[2 * 239], 0.25f, 0.01f);
}

// After a reset the first input frame is the first output frame, at the same
// rate: nothing is skipped, and the delay is the filter's.
TEST(VariableResampler, StartsOnTheFirstInputFrame) {
    VariableResampler r = make(48000, 48000, 1);
    std::vector<float> impulse(300, 0.0f);
    impulse[0] = 1.0f;
    std::vector<float> out(300);
    for (int round = 0; round < 2; ++round) {
        const auto f = r.process(impulse, out);
        EXPECT_EQ(f.consumed, 300u);
        EXPECT_EQ(f.produced + r.filter_frames(), 300u);
        const auto peak = std::max_element(out.begin(), out.end());
        EXPECT_EQ(peak - out.begin(), 0) << "round " << round;
        EXPECT_GT(*peak, 0.9f);
        r.reset();
    }
}

TEST(VariableResampler, RefusesWhatItCannotDo) {
    struct Bad {
        unsigned in;
        unsigned out;
        std::size_t channels;
        std::size_t pull;
    };
    for (const Bad& b : {Bad{0, 44100, 2, 256}, Bad{48000, 0, 2, 256}, Bad{48000, 44100, 0, 256},
                         Bad{48000, 44100, 2, 0}, Bad{48000, 2000, 2, 256}}) {
        const auto r = VariableResampler::create(b.in, b.out, b.channels, b.pull);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "cannot set up a resampler from " + std::to_string(b.in) +
                                           " Hz to " + std::to_string(b.out) + " Hz for " +
                                           std::to_string(b.channels) + " channels");
    }
}

}  // namespace
}  // namespace tolvane::audio
