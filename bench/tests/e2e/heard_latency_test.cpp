#include "e2e/heard_latency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::bench {
namespace {

using testing::HeardMark;
using testing::Recording;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kInterval = 4800;  // a marker every 100 ms
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT0 = 1'000'000 * kMs;

// The stream as sent: a ramp that is never silent and never full scale, with
// markers at every kInterval frames.
std::vector<StereoFrame> sent_stream(std::size_t frames) {
    std::vector<StereoFrame> s(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const auto v = static_cast<std::int16_t>(f % 1000 + 1);
        s[f] = {v, static_cast<std::int16_t>(-v)};
    }
    for (std::size_t m = 0; m < frames; m += kInterval)
        for (std::size_t f = 0; f < 4; ++f) {
            const std::int16_t v = f % 2 == 0 ? 32767 : -32768;
            s[m + f] = {v, v};
        }
    return s;
}

Recording recording_of(const std::vector<StereoFrame>& frames, const std::string& format) {
    Recording r;
    r.format = format;
    r.channels = 2;
    r.rate = kRate;
    for (auto f : frames) {
        if (format == "S16_LE") {
            r.s16.push_back(f.left);
            r.s16.push_back(f.right);
        } else {
            r.f32.push_back(static_cast<float>(f.left) / 32768.0f);
            r.f32.push_back(static_cast<float>(f.right) / 32768.0f);
        }
    }
    return r;
}

// What the relay played of six markers' worth of stream: 96 frames (2 ms) of
// silence after marker 1, 240 frames (5 ms) lost after marker 3. The device
// plays from kT0 in 480-frame periods and restarts 5 ms late at frame 12000.
// Marker k leaves at kT0 + (100 k - 20) ms, so the latencies are
// 20, 20, 22, 27, 22, 22 ms.
class PlayedStream : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        auto sent = sent_stream(5 * kInterval + 1000);
        std::vector<StereoFrame> played(sent.begin(), sent.begin() + 5800);
        played.insert(played.end(), 96, StereoFrame{});
        played.insert(played.end(), sent.begin() + 5800, sent.begin() + 15400);
        played.insert(played.end(), sent.begin() + 15640, sent.end());
        recording = recording_of(played, GetParam());
        for (std::uint64_t f = 0; f < played.size(); f += 480) {
            const std::int64_t late = f >= 12000 ? 5 * kMs : 0;
            heard.push_back({f, static_cast<std::uint64_t>(
                                    kT0 + static_cast<std::int64_t>(f) * kMs / 48 + late)});
        }
        for (std::uint64_t k = 0; k < 6; ++k)
            markers.push_back({k, kT0 + (static_cast<std::int64_t>(k) * 100 - 20) * kMs});
    }

    Recording recording;
    std::vector<HeardMark> heard;
    std::vector<SentMarker> markers;
};

TEST_P(PlayedStream, LatencyLossSilenceAndUnderrunsInTheWindow) {
    // The window leaves marker 0 out.
    const auto figures =
        measure_play(recording, heard, markers, kInterval, markers[1].sent_ns, markers[5].sent_ns);
    EXPECT_EQ(figures.markers_sent, 5u);
    ASSERT_EQ(figures.latency_ms.size(), 5u) << ::testing::PrintToString(figures.latency_ms);
    const std::vector<double> expected{20, 22, 27, 22, 22};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(figures.latency_ms[i], expected[i], 1e-3) << "marker " << i + 1;
    EXPECT_EQ(figures.frames_lost, 240u);
    EXPECT_EQ(figures.silence_frames, 96u);
    // The device ran dry when frame 12000 was due, 250 ms after kT0.
    EXPECT_EQ(figures.underrun_ns, std::vector<std::int64_t>{kT0 + 250 * kMs});
    // The series pairs each latency with its marker's send time.
    ASSERT_EQ(figures.series.size(), 5u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(figures.series[i].sent_ns, markers[i + 1].sent_ns);
        EXPECT_NEAR(figures.series[i].latency_ms, expected[i], 1e-3);
    }
}

TEST_P(PlayedStream, OnlyWhatIsHeardInsideTheWindowCounts) {
    // Only a period followed by another is known heard: cut the log before
    // marker 5's period. The window starts at marker 3, after the restart.
    heard.resize(49);
    const auto figures =
        measure_play(recording, heard, markers, kInterval, markers[3].sent_ns, markers[5].sent_ns);
    EXPECT_EQ(figures.markers_sent, 3u);
    ASSERT_EQ(figures.latency_ms.size(), 2u);
    EXPECT_NEAR(figures.latency_ms[0], 27, 1e-3);
    EXPECT_NEAR(figures.latency_ms[1], 22, 1e-3);
    EXPECT_EQ(figures.frames_lost, 240u);
    EXPECT_EQ(figures.silence_frames, 0u);
    EXPECT_TRUE(figures.underrun_ns.empty());
}

// A concealment repeats the 10 ms just played, marker 2 among them: marker 2
// is heard once, when it first played, and the stream goes on 10 ms later.
TEST_P(PlayedStream, AMarkerRepeatedByAConcealmentIsHeardOnce) {
    const auto sent = sent_stream(5 * kInterval + 1000);
    const auto m2 = sent.begin() + 2 * kInterval;
    std::vector<StereoFrame> played(sent.begin(), m2 + 480);
    played.insert(played.end(), m2, m2 + 480);
    played.insert(played.end(), m2 + 480, sent.end());
    recording = recording_of(played, GetParam());
    heard.clear();
    for (std::uint64_t f = 0; f < played.size(); f += 480)
        heard.push_back(
            {f, static_cast<std::uint64_t>(kT0 + static_cast<std::int64_t>(f) * kMs / 48)});
    const auto figures =
        measure_play(recording, heard, markers, kInterval, markers[1].sent_ns, markers[4].sent_ns);
    const std::vector<double> expected{20, 20, 30, 30};
    ASSERT_EQ(figures.latency_ms.size(), expected.size())
        << ::testing::PrintToString(figures.latency_ms);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(figures.latency_ms[i], expected[i], 1e-3) << "marker " << i + 1;
    EXPECT_EQ(figures.frames_lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayedStream, ::testing::Values("S16_LE", "FLOAT_LE"));

// The benchmark's signal (a 440 Hz sine between 1000 and 17000) with
// markers, and with two hard edges into and out of silence at its peak.
std::vector<StereoFrame> signal_with_markers(const std::vector<std::size_t>& markers) {
    std::vector<StereoFrame> s(20000);
    for (std::size_t f = 0; f < s.size(); ++f) {
        const auto v = static_cast<std::int16_t>(
            std::lround(9000 + 8000 * std::sin(2 * std::numbers::pi * 440 * f / kRate)));
        s[f] = {v, v};
    }
    for (std::size_t m : markers)
        for (std::size_t f = 0; f < 4; ++f) {
            const std::int16_t v = f % 2 == 0 ? 32767 : -32768;
            s[m + f] = {v, v};
        }
    std::fill(s.begin() + 9955, s.begin() + 10064, StereoFrame{});  // both edges at 17000
    return s;
}

// What a resampler makes of `in`, delayed by `shift` (0..1) frames: a
// windowed-sinc low-pass at 0.9 times the Nyquist frequency.
std::vector<StereoFrame> through_resampler(const std::vector<StereoFrame>& in, double shift) {
    constexpr int kHalf = 32;
    std::vector<StereoFrame> out(in.size());
    for (std::size_t n = kHalf; n + kHalf < in.size(); ++n) {
        double acc = 0;
        for (int k = -kHalf; k <= kHalf; ++k) {
            const double t = k - shift;
            const double sinc =
                t == 0 ? 1 : std::sin(0.9 * std::numbers::pi * t) / (0.9 * std::numbers::pi * t);
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / (kHalf + 1));
            acc +=
                in[static_cast<std::size_t>(static_cast<long>(n) - k)].left * 0.9 * sinc * window;
        }
        const auto v = static_cast<std::int16_t>(std::clamp(std::lround(acc), -32768l, 32767l));
        out[n] = {v, v};
    }
    return out;
}

TEST(HeardLatency, ADeviceClockOffByHundredsOfPpmIsNoRestart) {
    // 10 ms periods (480 frames) on a clock 200 ppm slow, or fast: each
    // period lasts 2 us longer, or shorter, than at the nominal rate. The
    // device restarts 50 us late after frame 4800.
    for (double ppm : {-200.0, 200.0}) {
        std::vector<HeardMark> heard;
        double at = static_cast<double>(kT0);
        for (std::uint64_t f = 0; f <= 9600; f += 480) {
            if (f == 5280)
                at += 50'000;
            heard.push_back({f, static_cast<std::uint64_t>(std::llround(at))});
            at += 480 * 1e9 / (kRate * (1 + ppm * 1e-6));
        }
        const auto runs_dry = underrun_times(heard, 0, 9600, kRate);
        ASSERT_EQ(runs_dry.size(), 1u) << ppm;
        EXPECT_NEAR(
            static_cast<double>(runs_dry[0] - static_cast<std::int64_t>(heard[10].monotonic_ns)),
            10 * kMs, 10'000)
            << ppm;
    }
}

TEST(HeardLatency, OffsetsOfTheMarkersTwoPlayersBothHeard) {
    // The second player missed marker 1 and heard one before the first began.
    const std::vector<LatencyPoint> a{
        {kT0, 10.0}, {kT0 + 250 * kMs, 10.5}, {kT0 + 500 * kMs, 9.75}};
    const std::vector<LatencyPoint> b{
        {kT0 - 250 * kMs, 11.0}, {kT0, 10.25}, {kT0 + 500 * kMs, 9.5}, {kT0 + 750 * kMs, 10.0}};
    const auto o = offsets(a, b);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].sent_ns, kT0);
    EXPECT_DOUBLE_EQ(o[0].offset_ms, 0.25);
    EXPECT_EQ(o[1].sent_ns, kT0 + 500 * kMs);
    EXPECT_DOUBLE_EQ(o[1].offset_ms, -0.25);
    EXPECT_TRUE(offsets(a, {}).empty());
}

TEST(HeardLatency, FindsMarkersAsSentAndThroughAResampler) {
    const std::vector<std::size_t> markers{1000, 4001, 13000, 16021};
    const auto sent = signal_with_markers(markers);
    EXPECT_EQ(find_markers(sent), (std::vector<std::uint64_t>{1000, 4001, 13000, 16021}));
    for (double shift : {0.0, 0.25, 0.5, 0.75}) {
        const auto found = find_markers(through_resampler(sent, shift));
        ASSERT_EQ(found.size(), markers.size()) << "shift " << shift;
        for (std::size_t i = 0; i < markers.size(); ++i)
            EXPECT_NEAR(static_cast<double>(found[i]), markers[i] + shift, 2)
                << "shift " << shift << ", marker " << i;
    }
}

TEST(HeardLatency, ParsesOnlyMarkerLines) {
    const auto m = parse_markers("marker 0 100\nnoise\nmarker 7 123456789012\nmarker x 1\n");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].index, 7u);
    EXPECT_EQ(m[1].sent_ns, 123456789012);
}

TEST(HeardLatency, NearestRankPercentiles) {
    std::vector<double> v;
    for (int i = 20; i >= 1; --i)
        v.push_back(i);
    EXPECT_EQ(percentile(v, 50), 10);
    EXPECT_EQ(percentile(v, 95), 19);
    EXPECT_EQ(percentile(v, 100), 20);
    EXPECT_EQ(percentile({}, 50), 0);
}

// A series with a marker every 250 ms from kT0: latency_ms[i] for marker i.
std::vector<LatencyPoint> series_of(const std::vector<double>& latency_ms) {
    std::vector<LatencyPoint> s;
    for (std::size_t i = 0; i < latency_ms.size(); ++i)
        s.push_back({kT0 + static_cast<std::int64_t>(i) * 250 * kMs, latency_ms[i]});
    return s;
}

TEST(HeardLatency, MedianOfTheMarkersSentInsideAWindow) {
    const auto s = series_of({10, 30, 20, 50, 40, 60});
    struct Case {
        std::int64_t from_ms, to_ms;
        std::optional<double> median;
    };
    const Case cases[] = {
        {0, 1250, 30},             // all six, ends included
        {0, 500, 20},              // the first three
        {750, 1250, 50},           // the last three
        {251, 499, std::nullopt},  // between two markers
        {-1000, -1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(median_between(s, kT0 + c.from_ms * kMs, kT0 + c.to_ms * kMs), c.median)
            << c.from_ms << ".." << c.to_ms;
    EXPECT_EQ(median_between({}, 0, kT0), std::nullopt);
}

TEST(HeardLatency, RecoveryAfterAStall) {
    // Markers every 250 ms; the stall runs from 1000 to 1100 ms, so marker 4
    // (sent at 1000 ms) is the first one it can touch. Pre-stall median 20 ms.
    struct Case {
        const char* what;
        std::vector<double> latency_ms;
        std::optional<double> recovery_ms;
    };
    const Case cases[] = {
        {"never moved", {20, 20.5, 19.5, 20, 20.9, 20, 19.1, 20}, 0},
        {"a pre-stall outlier does not count", {20, 35, 20, 20, 20, 20, 20, 20}, 0},
        {"back at marker 6", {20, 20, 20, 20, 60, 45, 20.8, 20, 20}, 1500 - 1100},
        {"back for good only at marker 8", {20, 20, 20, 20, 60, 20, 20, 22, 20, 20}, 2000 - 1100},
        {"settles 80 ms higher: never", {20, 20, 20, 20, 120, 100, 100, 100}, std::nullopt},
        {"out of tolerance at the last marker", {20, 20, 20, 20, 20, 20, 21.5}, std::nullopt},
        {"no marker before the stall", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = series_of(c.latency_ms);
        const auto r = recovery_ms(s, kT0 + 1000 * kMs, kT0 + 1100 * kMs);
        ASSERT_EQ(r.has_value(), c.recovery_ms.has_value()) << c.what;
        if (r) {
            EXPECT_NEAR(*r, *c.recovery_ms, 1e-6) << c.what;
        }
    }
    // Only markers after the stall's start: no baseline to come back to.
    EXPECT_EQ(recovery_ms(series_of({20, 20}), kT0 - 1, kT0 + 100 * kMs), std::nullopt);
    // Nothing was sent after the stall began: nothing to recover from.
    EXPECT_EQ(recovery_ms(series_of({20, 20}), kT0 + 5000 * kMs, kT0 + 5100 * kMs), std::nullopt);
}

}  // namespace
}  // namespace tolvane::bench
