#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/render.hpp"

namespace tolvane::audio {
namespace {

// A producer that publishes stereo frames (+1, -1) while the render drains a
// mostly empty ring: every rendered frame must be silent or (+1, -1). A right
// sample popped after a missing left would show up as (-1, +1) or (0, +1).
template <class Render>
void expect_frames_never_split(Render render) {
    auto ends = create_ring(64);
    ASSERT_TRUE(ends.has_value());
    auto& [producer, consumer] = *ends;
    std::atomic<bool> stop{false};
    std::thread feeder([&producer, &stop] {
        while (!stop.load(std::memory_order_relaxed)) {
            (void)producer.push_frame(1.0f, -1.0f);
            std::this_thread::yield();
        }
    });
    std::vector<float> out(2);
    std::size_t heard = 0;
    // At least 300000 renders, and on until the feeder has been heard a while
    // (it may start late on a busy machine), at most 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 300000 || (heard < 1000 && std::chrono::steady_clock::now() < deadline);
         ++i) {
        render(consumer, out);
        const bool silent = out[0] == 0.0f && out[1] == 0.0f;
        const bool frame = out[0] == 1.0f && out[1] == -1.0f;
        if (!silent && !frame) {
            ADD_FAILURE() << "split frame (" << out[0] << ", " << out[1] << ") at " << i;
            break;
        }
        heard += frame ? 1 : 0;
    }
    stop = true;
    feeder.join();
    EXPECT_GT(heard, 0u);
}

TEST(RenderThreaded, PlainNeverSplitsAFrame) {
    SilenceCount silence;
    expect_frames_never_split([&silence](RingConsumer& c, std::vector<float>& out) {
        render_plain(c, std::span(out), 2, silence);
    });
}

TEST(RenderThreaded, DelayedNeverSplitsAFrame) {
    dsp::StereoDelayLine line(0);
    const std::atomic<std::size_t> delay{0};
    SilenceCount silence;
    expect_frames_never_split([&line, &delay, &silence](RingConsumer& c, std::vector<float>& out) {
        render_delayed(line, delay, c, std::span(out), 2, silence);
    });
}

}  // namespace
}  // namespace tolvane::audio
