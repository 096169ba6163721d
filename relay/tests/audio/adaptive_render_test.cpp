#include "audio/adaptive_render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "audio/sample_ring.hpp"

namespace tolvane::audio {
namespace {

using std::chrono::nanoseconds;

constexpr double kRate = 48000.0;
constexpr std::size_t kPacket = 240;         // 5 ms
constexpr std::size_t kDeviceBuffer = 1920;  // 40 ms, as adaptive mode asks at 10 ms

// What a run of the simulated sender, network and device is made of.
struct World {
    double sender_ppm = 0;   // the sender's clock against the device's
    double jitter_ms = 0;    // each packet late by a random 0..jitter_ms
    double loss = 0;         // fraction of packets that never come
    double stall_at_s = -1;  // packets held from here ...
    double stall_ms = 0;     // ... for this long, then sent at once
    double target_ms = 10.0;
    double seconds = 30.0;
    std::uint32_t device_rate = 48000;
    std::uint16_t device_channels = 2;
};

// What came out: one entry per device buffer.
struct Played {
    double time_s;      // when the buffer's last frame plays
    double latency_ms;  // the wait of its packet's first frame, send to heard
    bool audible;       // the frame carried audio (not silence or a fade)
};

struct Outcome {
    std::vector<Played> buffers;
    float max_step = 0;  // largest change between consecutive left samples
    std::uint64_t device_underruns = 0;
    std::uint64_t dropped_after_1s = 0;  // frames dropped once the start-up trim is done
    std::shared_ptr<AdaptiveLink> link;
    double ratio_ppm = 0;
};

// The sender plays a 440 Hz tone on the left channel and, on the right, its
// own frame count scaled by 1e-6: a straight line the resampler carries
// through unchanged, so the right sample of any frame heard tells which
// sender frame it is, and so how long it waited.
Outcome simulate(const World& w) {
    auto ring = create_ring(48000);  // half a second of stereo frames
    EXPECT_TRUE(ring);
    auto link = std::make_shared<AdaptiveLink>();
    auto render = AdaptiveRender::create(
        AdaptiveConfig{48000, w.device_rate, w.device_channels, w.target_ms, nullptr},
        std::move(ring->second), link);
    EXPECT_TRUE(render);
    RingProducer& producer = ring->first;

    const double packet_s = kPacket / kRate / (1.0 + w.sender_ppm * 1e-6);
    const double device_rate = w.device_rate;
    const double low_water = static_cast<double>(render->low_water_frames());
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    Outcome out;
    out.link = link;
    std::vector<float> buffer(kDeviceBuffer * w.device_channels);
    std::vector<float> packet(2 * kPacket);
    std::uint64_t next_packet = 0;
    double next_timeout = 0.0;
    std::uint64_t written = 0;
    double device_start = -1;  // the device plays from its first write
    std::uint64_t frame = 0;
    float previous_left = 0;
    std::uint64_t dropped_at_1s = 0;

    const auto arrival_of = [&](std::uint64_t k) {
        double sent = static_cast<double>(k + 1) * packet_s;
        if (w.stall_at_s >= 0 && sent >= w.stall_at_s && sent < w.stall_at_s + w.stall_ms / 1000)
            sent = w.stall_at_s + w.stall_ms / 1000;
        return sent + unit(rng) * w.jitter_ms / 1000;
    };
    double next_arrival = arrival_of(0);
    // The output thread wakes when a datagram comes or when the device's
    // queue is down to the low water, takes every datagram that came, and
    // writes what the render gives.
    while (true) {
        const double now = std::min(next_arrival, next_timeout);
        if (now >= w.seconds)
            break;
        while (next_arrival <= now) {
            if (unit(rng) >= w.loss) {
                for (std::size_t i = 0; i < kPacket; ++i, ++frame) {
                    packet[2 * i] =
                        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 *
                                                          static_cast<double>(frame) / kRate));
                    packet[2 * i + 1] = static_cast<float>(static_cast<double>(frame) * 1e-6);
                }
                link->last_push_frames.store(kPacket);
                link->last_push_ns.store(static_cast<std::int64_t>(next_arrival * 1e9));
                producer.push_frames(packet, 2);
            } else {
                frame += kPacket;
            }
            next_arrival = std::max(next_arrival, arrival_of(++next_packet));
        }
        double played = device_start < 0 ? 0 : (now - device_start) * device_rate;
        if (device_start >= 0 && played >= static_cast<double>(written)) {
            // The device ran dry: it stops and starts again with the next write.
            ++out.device_underruns;
            device_start = -1;
            played = 0;
            written = 0;
        }
        const auto queued = static_cast<std::int64_t>(static_cast<double>(written) - played);
        const std::size_t room = kDeviceBuffer - static_cast<std::size_t>(queued);
        const std::span<float> out_span(buffer.data(), room * w.device_channels);
        const std::size_t frames =
            render->render(out_span, queued, nanoseconds(static_cast<std::int64_t>(now * 1e9)));
        next_timeout =
            now +
            std::max((static_cast<double>(queued + frames) - low_water) / device_rate, 0.0005);
        if (now < 1.0)
            dropped_at_1s = link->dropped_frames.load();
        if (frames == 0)
            continue;
        if (device_start < 0)
            device_start = now;
        for (std::size_t f = 0; f < frames; ++f) {
            const float left = buffer[f * w.device_channels];
            out.max_step = std::max(out.max_step, std::abs(left - previous_left));
            previous_left = left;
        }
        written += frames;
        const double last_plays = device_start + static_cast<double>(written - 1) / device_rate;
        const float marker =
            w.device_channels >= 2 ? buffer[(frames - 1) * w.device_channels + 1] : 0;
        const double sender_frame = marker * 1e6;
        // Measured, like a listener would, for the packet's first frame.
        const double packet_index = std::floor(sender_frame / kPacket + 1e-6);
        const double offset = sender_frame - packet_index * kPacket;
        const double sent = (packet_index + 1) * packet_s;
        const bool audible = !render->prefilling() && marker > 0;
        out.buffers.push_back({last_plays, (last_plays - offset / kRate - sent) * 1000.0, audible});
    }
    out.ratio_ppm = link->ratio_ppm.load();
    out.dropped_after_1s = link->dropped_frames.load() - dropped_at_1s;
    return out;
}

// Latencies of the audible buffers from `from_s` on.
std::vector<double> latencies(const Outcome& o, double from_s, double to_s = 1e9) {
    std::vector<double> l;
    for (const auto& b : o.buffers)
        if (b.audible && b.time_s >= from_s && b.time_s < to_s)
            l.push_back(b.latency_ms);
    return l;
}

double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The tone's own largest step is 0.5 * 2 pi * 440 / 48000 = 0.029; a fade or
// a cross-fade adds a little, a hard cut up to 0.5.
constexpr float kMaxStep = 0.045f;

TEST(AdaptiveRenderSim, SteadyStreamSettlesAtTheTarget) {
    const Outcome o = simulate(World{});
    EXPECT_EQ(o.device_underruns, 0u);
    EXPECT_EQ(o.link->underruns.load(), 0u);
    EXPECT_EQ(o.dropped_after_1s, 0u);
    EXPECT_LT(o.max_step, kMaxStep);
    const auto l = latencies(o, 2.0);
    ASSERT_FALSE(l.empty());
    EXPECT_NEAR(median(l), 10.0, 0.5);
}

// Ten minutes of a sender whose clock runs 200 ppm fast or slow: without
// compensation the queue would gain or lose 115 ms. The resampler takes the
// difference over, with no drop, no under-run and no step.
TEST(AdaptiveRenderSim, ClockSkewIsResampledAwayForTenMinutes) {
    for (const double ppm : {200.0, -200.0}) {
        World w;
        w.sender_ppm = ppm;
        w.seconds = 600;
        const Outcome o = simulate(w);
        EXPECT_EQ(o.device_underruns, 0u) << ppm;
        EXPECT_EQ(o.link->underruns.load(), 0u) << ppm;
        EXPECT_EQ(o.dropped_after_1s, 0u) << ppm;
        EXPECT_LT(o.max_step, kMaxStep) << ppm;
        EXPECT_NEAR(o.ratio_ppm, ppm, 20.0);
        const double early = median(latencies(o, 9.0, 11.0));
        const double late = median(latencies(o, 590.0));
        EXPECT_NEAR(early, 10.0, 1.0) << ppm;
        EXPECT_NEAR(late, early, 1.0) << ppm;
    }
}

// A sender with up to 4 ms of random delay per packet: the latency of the
// newest audio is what is held, so the median stays near the target.
TEST(AdaptiveRenderSim, JitteredStreamStaysNearTheTarget) {
    World w;
    w.jitter_ms = 4;
    const Outcome o = simulate(w);
    EXPECT_EQ(o.device_underruns, 0u);
    EXPECT_LT(o.max_step, kMaxStep);
    const double m = median(latencies(o, 2.0));
    EXPECT_LE(m, 11.5);
    EXPECT_GE(m, 8.0);
}

// A 100 ms stall: the ring runs dry and fades out, the burst that follows
// is trimmed to the target before it fades in, and the latency is back
// at once instead of 100 ms higher.
TEST(AdaptiveRenderSim, StallRecoversToTheTargetWithFades) {
    World w;
    w.stall_at_s = 5.0;
    w.stall_ms = 100;
    w.seconds = 12;
    const Outcome o = simulate(w);
    EXPECT_EQ(o.device_underruns, 0u);
    EXPECT_EQ(o.link->underruns.load(), 1u);
    EXPECT_GT(o.dropped_after_1s, 4000u);  // about the stall's length
    EXPECT_LT(o.max_step, kMaxStep);
    EXPECT_NEAR(median(latencies(o, 2.0, 5.0)), 10.0, 0.5);
    // Within 5 s of the stall's end, and from then on.
    const auto after = latencies(o, 5.1 + 5.0);
    ASSERT_FALSE(after.empty());
    for (const double l : after)
        ASSERT_NEAR(l, 10.0, 1.0);
}

// Devices that do not take the stream as it is: the latency is held in the
// stream's frames whatever the device's rate and channels.
TEST(AdaptiveRenderSim, OtherDeviceRatesAndChannelsHoldTheTarget) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
    };
    for (const Case c : {Case{44100, 2}, Case{96000, 4}, Case{48000, 6}}) {
        World w;
        w.device_rate = c.rate;
        w.device_channels = c.channels;
        const Outcome o = simulate(w);
        EXPECT_EQ(o.device_underruns, 0u) << c.rate;
        EXPECT_EQ(o.link->underruns.load(), 0u) << c.rate;
        EXPECT_NEAR(median(latencies(o, 2.0)), 10.0, 0.5) << c.rate;
    }
}

}  // namespace
}  // namespace tolvane::audio
