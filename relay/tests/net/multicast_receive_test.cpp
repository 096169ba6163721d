/*
 * Hands built datagrams straight to the receiver, on one thread and without a socket, and checks
 * what comes out on both sides: the float samples in the ring and the counters in RxStats. A Rig
 * holds the assigned bus, the counters and the two ring ends. The tests call on_datagram() first
 * and then compare the counters and the drained samples. Sequence numbers only affect the counters
 * here: a repeated or late datagram is counted and still played. Datagrams for another bus, too
 * short or with a wrong tag leave the ring, the packet count and the time stamp untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/clock.hpp"
#include "net/audio_receiver.hpp"
#include "net/multicast_test_audio.hpp"

namespace tolvane::net {
namespace {

using testing::mc_audio;
using testing::StereoFrame;

// The receiver goes on using `bus`, `stats` and `last_packet_ms` after construction, as the tests
// see through them. They are declared before it, so they are destroyed after it.
struct Rig {
    explicit Rig(std::uint8_t assigned, std::size_t ring_capacity = 4096) : bus(assigned) {
        auto ring = audio::create_ring(ring_capacity);
        EXPECT_TRUE(ring);
        consumer.emplace(std::move(ring->second));
        receiver.emplace(MulticastAudioDecoder(bus), std::move(ring->first), stats, last_packet_ms);
    }

    // Empties the ring, so a second call returns only what arrived since the first. Samples come
    // out interleaved, left before right.
    std::vector<float> drain() {
        std::vector<float> out;
        while (auto v = consumer->pop())
            out.push_back(*v);
        return out;
    }

    std::atomic<std::uint8_t> bus;
    RxStats stats;
    std::atomic<std::uint64_t> last_packet_ms{0};
    std::optional<audio::RingConsumer> consumer;
    std::optional<AudioReceiver<MulticastAudioDecoder>> receiver;
};

std::vector<std::byte> raw(std::initializer_list<int> bytes) {
    std::vector<std::byte> out;
    for (int b : bytes)
        out.push_back(static_cast<std::byte>(b));
    return out;
}

TEST(MulticastReceive, IgnoresShortForeignAndOtherBusDatagrams) {
    Rig rig(3);
    const std::vector<std::vector<std::byte>> ignored = {
        raw({8, 3, 0, 0, 0}),                 // 5 bytes
        raw({4, 3, 0, 0, 0, 0, 1, 0, 1, 0}),  // unicast AUDIO tag
        mc_audio(2, 1, {{100, 100}}),         // another bus
        mc_audio(0, 1, {{100, 100}}),
        {},
    };
    for (const auto& d : ignored)
        rig.receiver->on_datagram(d);
    EXPECT_EQ(rig.stats.packets.load(), 0u);
    EXPECT_EQ(rig.stats.drops.load(), 0u);
    // Still the initial 0: an ignored datagram must not make the stream look alive.
    EXPECT_EQ(rig.last_packet_ms.load(), 0u);
    EXPECT_TRUE(rig.drain().empty());
}

TEST(MulticastReceive, ConvertsWholeFramesAndCountsOncePerDatagram) {
    Rig rig(3);
    const std::uint64_t before = wall_ms();
    rig.receiver->on_datagram(raw({8, 3, 1, 0, 0, 0}));  // header only
    EXPECT_EQ(rig.stats.packets.load(), 1u);
    // The stamp must lie between two readings of the same clock, taken before and after the call.
    // A datagram with no frames is enough to set it.
    EXPECT_GE(rig.last_packet_ms.load(), before);
    EXPECT_LE(rig.last_packet_ms.load(), wall_ms());
    EXPECT_TRUE(rig.drain().empty());

    // 11 bytes: one frame and a stray byte.
    rig.receiver->on_datagram(raw({8, 3, 2, 0, 0, 0, 0x00, 0x80, 0xFF, 0x7F, 0x55}));
    // Samples are little-endian and divided by 32768: 00 80 is -32768 and gives -1.0, FF 7F is
    // 32767 and gives 0.999969482421875. The stray 0x55 is left out and does not shift the next
    // datagram.
    EXPECT_EQ(rig.drain(), (std::vector<float>{-1.0f, 0.999969482421875f}));

    rig.receiver->on_datagram(mc_audio(3, 3, {{1, -1}, {0, 16384}}));
    // Dividing by a power of two is exact in float, so plain equality works: 1/32768 is
    // 3.0517578125e-05 and 16384/32768 is 0.5.
    EXPECT_EQ(rig.drain(), (std::vector<float>{3.0517578125e-05f, -3.0517578125e-05f, 0.0f, 0.5f}));
    EXPECT_EQ(rig.stats.packets.load(), 3u);
    EXPECT_EQ(rig.stats.drops.load(), 0u);
    EXPECT_EQ(rig.stats.ring_full_samples.load(), 0u);
}

TEST(MulticastReceive, OutOfOrderNumbersAreCountedButPlayed) {
    struct Step {
        std::uint32_t seq;
        std::uint64_t drops_after;
    };
    const std::vector<std::vector<Step>> runs = {
        {{7, 0}, {5, 1}, {6, 1}},            // 5 becomes the last number
        {{9, 0}, {9, 1}},                    // a repeat
        {{4294967295u, 0}, {0, 0}, {1, 0}},  // wrap
        {{1500000, 0}, {600000, 1}},         // 900000 back: late
        {{1600000, 0}, {600000, 0}},         // 1000000 back: restart
        {{4000000, 0}, {10, 0}, {11, 0}},
    };
    for (const auto& run : runs) {
        // A new Rig per run, so that neither the last sequence number nor the counters carry over.
        Rig rig(3);
        std::int16_t value = 1;
        for (const auto& step : run) {
            rig.receiver->on_datagram(mc_audio(3, step.seq, {{value, value}}));
            EXPECT_EQ(rig.stats.drops.load(), step.drops_after) << "seq " << step.seq;
            // `value` differs at each step, so the pair drained must come from this very datagram,
            // even when it was counted as a drop.
            EXPECT_EQ(rig.drain(), (std::vector<float>(2, value / 32768.0f))) << "seq " << step.seq;
            ++value;
        }
        EXPECT_EQ(rig.stats.packets.load(), run.size());
    }
}

// What a monitor reads: numbers never seen, repeats, stale ones and garbage.
TEST(MulticastReceive, CountsGapsDuplicatesLateAndGarbage) {
    struct Step {
        std::uint32_t seq;
        std::uint64_t lost, duplicates, late;  // after the step
    };
    // In the first run 5 after 2 loses 3 and 4. The late 3 does not lower that count. The step to
    // 9 adds only 6, 7 and 8, measured from 5 and not from the late 3, which makes 5.
    const std::vector<std::vector<Step>> runs = {
        {{1, 0, 0, 0}, {2, 0, 0, 0}, {5, 2, 0, 0}, {5, 2, 1, 0}, {3, 2, 1, 1}, {9, 5, 1, 1}},
        {{4294967294u, 0, 0, 0}, {1, 2, 0, 0}},   // across the wrap: 4294967295 and 0 missing
        {{1600000, 0, 0, 0}, {600000, 0, 0, 0}},  // a restart is no gap
        {{10, 0, 0, 0}, {1000010, 0, 0, 0}},      // nor a jump ahead of the restart distance
    };
    for (const auto& run : runs) {
        Rig rig(3);
        for (const auto& step : run) {
            rig.receiver->on_datagram(mc_audio(3, step.seq, {{1, 1}}));
            EXPECT_EQ(rig.stats.lost.load(), step.lost) << "seq " << step.seq;
            EXPECT_EQ(rig.stats.duplicates.load(), step.duplicates) << "seq " << step.seq;
            EXPECT_EQ(rig.stats.late.load(), step.late) << "seq " << step.seq;
        }
        EXPECT_EQ(rig.stats.drops.load(), rig.stats.duplicates.load() + rig.stats.late.load());
    }
    Rig rig(3);
    rig.receiver->on_datagram(raw({8, 3, 0, 0, 0}));                 // short
    rig.receiver->on_datagram(raw({4, 3, 0, 0, 0, 0, 1, 0, 1, 0}));  // no MC_AUDIO
    rig.receiver->on_datagram(mc_audio(2, 1, {{1, 1}}));             // another bus: not garbage
    EXPECT_EQ(rig.stats.garbage.load(), 2u);
    EXPECT_EQ(rig.stats.packets.load(), 0u);
}

TEST(MulticastReceive, FullRingSkipsFramesNotHalfFrames) {
    Rig rig(3, 5);  // room for two frames and one sample
    rig.receiver->on_datagram(mc_audio(3, 1, {{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
    // Frames {1, 2} and {3, 4} take four of the five places. The place left cannot hold a pair, so
    // {5, 6} and {7, 8} are skipped whole. The counter goes up by one per skipped frame, not per
    // sample, hence 2 and not 4.
    EXPECT_EQ(rig.stats.ring_full_samples.load(), 2u);
    EXPECT_EQ(rig.stats.packets.load(), 1u);
    EXPECT_EQ(rig.drain().size(), 4u);

    // Room again: later frames go in.
    rig.receiver->on_datagram(mc_audio(3, 2, {{9, 10}}));
    EXPECT_EQ(rig.drain(), (std::vector<float>{9 / 32768.0f, 10 / 32768.0f}));
    EXPECT_EQ(rig.stats.ring_full_samples.load(), 2u);
}

TEST(MulticastReceive, FollowsTheBusFromTheNextDatagram) {
    Rig rig(3);
    rig.receiver->on_datagram(mc_audio(3, 1, {{1, 1}}));
    rig.bus = 2;
    rig.receiver->on_datagram(mc_audio(3, 2, {{2, 2}}));
    rig.receiver->on_datagram(mc_audio(2, 3, {{3, 3}}));
    rig.bus = 0;
    rig.receiver->on_datagram(mc_audio(2, 4, {{4, 4}}));
    rig.receiver->on_datagram(mc_audio(0, 5, {{5, 5}}));
    // Only the datagrams numbered 1, 3 and 5 match the bus set when they arrive. Bus 0 is matched
    // like the others and does not mean "none".
    EXPECT_EQ(rig.drain(), (std::vector<float>{1 / 32768.0f, 1 / 32768.0f, 3 / 32768.0f,
                                               3 / 32768.0f, 5 / 32768.0f, 5 / 32768.0f}));
    EXPECT_EQ(rig.stats.packets.load(), 3u);
}

}  // namespace
}  // namespace tolvane::net
