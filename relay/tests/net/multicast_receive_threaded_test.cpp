#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "net/audio_receiver.hpp"
#include "net/multicast_test_audio.hpp"

namespace tolvane::net {
namespace {

using testing::mc_audio;
using testing::StereoFrame;

// The render callback takes two samples per frame, whenever it runs. With the
// ring running empty all the time, it must never find a left sample whose
// right has not arrived: that frame would play half silent and every later
// frame with its channels swapped.
TEST(MulticastReceiveThreaded, TheRingNeverHoldsHalfAFrame) {
    const std::atomic<std::uint8_t> bus{3};
    RxStats stats;
    std::atomic<std::uint64_t> last_packet_ms{0};
    auto ring = audio::create_ring(64);
    ASSERT_TRUE(ring);
    auto& [producer, consumer] = *ring;

    constexpr int kDatagrams = 40000;
    constexpr std::int16_t kFrames = 8;
    std::atomic<bool> done{false};
    std::thread mc_rx([&] {
        AudioReceiver<MulticastAudioDecoder> receiver(MulticastAudioDecoder(bus),
                                                      std::move(producer), stats, last_packet_ms);
        for (int d = 0; d < kDatagrams; ++d) {
            std::vector<StereoFrame> frames;
            for (std::int16_t f = 1; f <= kFrames; ++f)
                frames.push_back({f, static_cast<std::int16_t>(-f)});
            receiver.on_datagram(mc_audio(3, static_cast<std::uint32_t>(d), frames));
        }
        done.store(true);
    });

    std::uint64_t frames = 0;
    std::uint64_t torn = 0;
    while (true) {
        const bool finished = done.load();
        while (auto left = consumer.pop()) {
            const auto right = consumer.pop();
            if (!right || *right != -*left)
                ++torn;
            ++frames;
        }
        if (finished)
            break;
    }
    mc_rx.join();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(frames + stats.ring_full_samples.load(),
              static_cast<std::uint64_t>(kDatagrams) * kFrames);
    EXPECT_EQ(stats.packets.load(), static_cast<std::uint64_t>(kDatagrams));
}

}  // namespace
}  // namespace tolvane::net
