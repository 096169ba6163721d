/*
 * Runs a unicast audio receiver on a real loopback socket and checks what it counts, stamps and
 * pushes. The harness gives the receiver its own thread, while the test thread sends crafted
 * datagrams from a peer to which the receiver's socket is connected. The two threads share the
 * atomic counters and the timestamp, and the samples cross through a ring. A test sends, calls
 * settle() to know that the worker has caught up, and only then reads counters or drains the ring.
 */
#include "net/audio_receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "audio/sample_ring.hpp"
#include "core/log.hpp"
#include "net/datagrams.hpp"
#include "net/udp_test_peer.hpp"
#include "support/allocation_counter.hpp"
#include "support/eventually.hpp"

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;
using testing::bytes;

// Its four bytes differ, so a header read in the wrong byte order cannot match by luck.
constexpr std::uint32_t kSession = 0x12345678;
// Still finding this value later proves that no datagram has stamped the time.
constexpr std::uint64_t kInitialLastMs = 1;

// The header takes 9 bytes: the kind 0x04, the session and the sequence number. Interleaved 16-bit
// samples follow, and every number is little-endian.
std::vector<std::byte> audio(std::uint32_t seq, std::vector<std::int16_t> samples,
                             std::uint32_t session = kSession) {
    std::vector<std::byte> d = {std::byte{0x04}};
    // Shifting gives the low byte first on any host: 0x12345678 goes out as 78 56 34 12.
    for (std::uint32_t v : {session, seq})
        for (int i = 0; i < 4; ++i)
            d.push_back(static_cast<std::byte>(v >> (8 * i)));
    for (std::int16_t s : samples) {
        d.push_back(static_cast<std::byte>(static_cast<std::uint16_t>(s)));
        d.push_back(static_cast<std::byte>(static_cast<std::uint16_t>(s) >> 8));
    }
    return d;
}

// An "rx" worker on a loopback socket, fed by a test peer, filling a real
// ring of `capacity` samples.
class RxHarness {
  public:
    // peer_ is declared before client_, so it already has an address when the client connects to
    // it.
    explicit RxHarness(std::size_t capacity) : client_(testing::connected_client(peer_.address())) {
        auto ring = audio::create_ring(capacity);
        if (!ring)
            std::abort();
        consumer_.emplace(std::move(ring->second));
        relay_ = testing::local_address(client_.get());
        auto stop = StopSignal::create();
        if (!stop)
            std::abort();
        stop_ = std::move(*stop);
        // Started last, because the worker uses the socket, the counters and the stop signal at
        // once. The producer half moves into the thread and the consumer half stays with the test,
        // so each end of the ring has one user.
        thread_ = std::thread([this, producer = std::move(ring->first)]() mutable {
            AudioReceiver<UnicastAudioDecoder> receiver(UnicastAudioDecoder(kSession),
                                                        std::move(producer), stats_, last_ms_);
            receiver.run(client_.get(), *stop_);
        });
    }
    // The join must come before the members go: the worker refers to them, and destroying a
    // joinable std::thread terminates the process.
    ~RxHarness() { stop(); }

    void send(std::span<const std::byte> d) {
        // Everything but PONG and empty datagrams ends up in a counter.
        if (!d.empty() && d[0] != std::byte{0x06})
            ++audio_sent_;
        peer_.send_to(relay_, d);
    }

    // Sends a foreign-session datagram behind everything sent so far and waits
    // until every counted datagram is counted, so all earlier ones were handled.
    // Allocates nothing.
    bool settle() {
        send(probe_);
        ++probes_;
        // The probe is part of audio_sent_, so the sum matches only once the probe has been
        // counted too. A datagram lost on the way keeps the sum short and the wait fails.
        return testing::eventually(
            [this] { return stats_.packets.load() + stats_.drops.load() == audio_sent_; }, 2s, 1ms);
    }

    std::uint64_t packets() const { return stats_.packets.load(); }
    // Each settle() adds one refused probe, which is taken off here. Read it only after a
    // successful settle(): with a probe sent but not yet counted, the unsigned subtraction could
    // wrap.
    std::uint64_t drops() const { return stats_.drops.load() - probes_; }
    std::uint64_t ring_full() const { return stats_.ring_full_samples.load(); }
    std::uint64_t last_ms() const { return last_ms_.load(); }

    std::vector<float> drain() {
        std::vector<float> out;
        while (auto s = consumer_->pop())
            out.push_back(*s);
        return out;
    }

    // Empties the ring without allocating.
    void discard() {
        while (consumer_->pop()) {
        }
    }

    // May be called twice: after an explicit stop, the destructor finds nothing left to join.
    void stop() {
        if (!thread_.joinable())
            return;
        // The stop signal alone wakes the worker.
        stop_->raise();
        thread_.join();
    }

    // Open to the tests because one of them replaces the peer and sends on the client socket
    // itself.
    testing::UdpTestPeer peer_;
    UniqueFd client_;

  private:
    SocketAddress relay_;
    std::optional<audio::RingConsumer> consumer_;
    RxStats stats_;
    std::unique_ptr<StopSignal> stop_;
    std::atomic<std::uint64_t> last_ms_{kInitialLastMs};
    std::thread thread_;
    std::uint64_t audio_sent_ = 0;
    std::uint64_t probes_ = 0;
    // Built once, so that settle() can run inside an allocation count. The inverted session can
    // never equal kSession.
    const std::vector<std::byte> probe_ = audio(0, {}, ~kSession);
};

TEST(UnicastReceive, DropsLateAndDuplicateSequenceNumbers) {
    RxHarness h(1024);
    // 7 starts the sequence, 5 is late, the second 7 is a duplicate and 8 is taken. The left
    // sample repeats the number, so the drained ring shows which datagrams were played.
    for (std::uint32_t seq : {7u, 5u, 7u, 8u})
        h.send(audio(seq, {static_cast<std::int16_t>(seq), 0}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.packets(), 2u);
    EXPECT_EQ(h.drops(), 2u);
    EXPECT_EQ(h.drain(), (std::vector<float>{7.0f / 32768, 0, 8.0f / 32768, 0}));
}

TEST(UnicastReceive, BackwardJumpOfAMillionRestartsTheNumbering) {
    RxHarness h(1024);
    // Taken are 1500000, 4000000, 10 (3999990 back), 11, 4294967295 and 0 (4294967295 back), six
    // in all.
    for (std::uint32_t seq : {1500000u, 600000u, 4000000u, 10u, 11u, 4294967295u, 0u})
        h.send(audio(seq, {1, 1}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.drops(), 1u);  // 600000: only 900000 below 1500000
    EXPECT_EQ(h.packets(), 6u);
}

TEST(UnicastReceive, ForeignAndShortAudioAreDroppedWithoutKeepingTheSessionAlive) {
    RxHarness h(1024);
    h.send(audio(1, {5, 5}, kSession + 1));
    const auto eight = audio(1, {});
    // One byte short of the header, so the sequence number is incomplete.
    h.send(std::span(eight).first(8));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.drops(), 2u);
    EXPECT_EQ(h.packets(), 0u);
    EXPECT_EQ(h.last_ms(), kInitialLastMs);
    EXPECT_TRUE(h.drain().empty());
    // A dropped datagram does not start the sequence either.
    h.send(audio(1, {}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.packets(), 1u);
}

TEST(UnicastReceive, EmptyAudioCountsAndStampsButPushesNothing) {
    RxHarness h(1024);
    const auto before = wall_ms();
    auto twelve = audio(3, {});
    twelve.resize(12, std::byte{0x7F});  // 3 trailing bytes are not a frame
    h.send(audio(1, {}));
    h.send(twelve);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.packets(), 2u);
    EXPECT_GE(h.last_ms(), before);
    EXPECT_LE(h.last_ms(), wall_ms());
    EXPECT_TRUE(h.drain().empty());
}

TEST(UnicastReceive, ConvertsSamplesLeftThenRight) {
    RxHarness h(1024);
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just below 1. These quotients are
    // exact in a float, so plain equality works.
    h.send(audio(1, {-32768, 32767, 1, -1}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.drain(), (std::vector<float>{-1.0f, 0.999969482421875f, 3.0517578125e-05f,
                                             -3.0517578125e-05f}));
}

// Every frame of the largest UDP datagram is played: nothing is cut.
TEST(UnicastReceive, ReadsWholeDatagramsUpToTheLargest) {
    // Must exceed the 2 * 16374 = 32748 samples sent, or the ring would cut them.
    RxHarness h(40000);
    constexpr std::size_t kFrames = (65507 - 9) / 4;  // 16374, and 2 bytes over
    std::vector<std::int16_t> samples;
    // The values follow the position, so a shifted or shortened payload shows: the last sample,
    // index 32747, holds 2747.
    for (std::size_t i = 0; i < 2 * kFrames; ++i)
        samples.push_back(static_cast<std::int16_t>(i % 30000));
    auto d = audio(1, samples);
    d.resize(65507, std::byte{0x7F});
    h.send(d);
    ASSERT_TRUE(h.settle());
    auto got = h.drain();
    ASSERT_EQ(got.size(), 2 * kFrames);
    EXPECT_EQ(got.back(), static_cast<float>((2 * kFrames - 1) % 30000) / 32768);
    EXPECT_EQ(h.packets(), 1u);
}

TEST(UnicastReceive, FullRingSkipsWholeFramesCountedPerDatagram) {
    struct Case {
        std::size_t capacity;
        std::size_t frames;
        std::size_t pushed_samples;
        std::uint64_t skipped;
    };
    // A frame needs room for both samples. Capacity 1 holds none; capacity 5 takes two of four
    // frames and leaves its fifth slot unused; capacity 0 skips all three. The counter rises by
    // one per frame, not per sample.
    for (auto c : {Case{1, 1, 0, 1}, Case{5, 4, 4, 2}, Case{0, 3, 0, 3}}) {
        RxHarness h(c.capacity);
        h.send(audio(1, std::vector<std::int16_t>(2 * c.frames, 100)));
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.ring_full(), c.skipped) << "capacity " << c.capacity;
        EXPECT_EQ(h.packets(), 1u);
        EXPECT_EQ(h.drain().size(), c.pushed_samples) << "capacity " << c.capacity;
    }
}

// PONG and an empty datagram change nothing; every other kind is not the
// server's AUDIO and counts as a drop, so a flood of it shows in the stats.
TEST(UnicastReceive, OtherKindsAreCountedAsDropsAndPlayNothing) {
    RxHarness h(1024);
    for (const auto& d : {bytes({0x06}), bytes({0x06, 1, 2}), bytes({})})
        h.send(d);
    // The third one carries the right session, yet its kind alone gets it refused.
    for (const auto& d :
         {bytes({0x00}), bytes({0x02, 2}), bytes({0x05, 0x78, 0x56, 0x34, 0x12}), bytes({0xFF})})
        h.send(d);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.packets(), 0u);
    EXPECT_EQ(h.drops(), 4u);
    EXPECT_EQ(h.ring_full(), 0u);
    EXPECT_EQ(h.last_ms(), kInitialLastMs);
    EXPECT_TRUE(h.drain().empty());
}

TEST(UnicastReceive, ReceiveErrorsAreLoggedAndTheWorkerCarriesOn) {
    log::init("info", "never");
    RxHarness h(1024);
    const std::uint16_t port = h.peer_.port();
    // Assigning a new peer closes the old socket, while the client stays connected to the old
    // port.
    h.peer_ = testing::UdpTestPeer();  // nothing listens on `port` any more
    ::testing::internal::CaptureStderr();
    // The port-unreachable answer surfaces as an error on the shared socket.
    ASSERT_TRUE(send_datagram(h.client_.get(), bytes({0x05, 0, 0, 0, 0})));
    std::this_thread::sleep_for(100ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN  tolvane_relay::net] recv: Connection refused"), std::string::npos)
        << err;

    // Has to take the same port again, since that is the address the client socket is connected
    // to.
    h.peer_ = testing::UdpTestPeer(port);
    h.send(audio(1, {}));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.packets(), 1u);
}

TEST(UnicastReceive, AllocatesNothingPerDatagram) {
    // A round pushes 200 * 96 = 19200 samples. All five would need 96000 and overfill the ring,
    // hence the discard() after each round.
    RxHarness h(1 << 16);
    constexpr int kRounds = 5;
    constexpr std::uint32_t kPerRound = 200;
    // Building datagrams allocates, so all of them are made before the count starts.
    std::vector<std::vector<std::byte>> rounds[kRounds];
    for (int r = 0; r < kRounds; ++r) {
        for (std::uint32_t i = 1; i <= kPerRound; ++i) {
            const std::uint32_t seq = r * kPerRound + i;
            rounds[r].push_back(audio(seq, std::vector<std::int16_t>(96, 7)));
            rounds[r].push_back(audio(seq, {1, 1}));  // duplicate
        }
        rounds[r].push_back(bytes({0x06}));
        rounds[r].push_back(bytes({0x42}));
        rounds[r].push_back(audio(1, {}, 1));  // foreign
    }
    // Gets any first-use allocations of the worker and the sockets out of the way before counting.
    h.send(audio(0, {}));
    ASSERT_TRUE(h.settle());

    const auto before = testing::allocation_count();
    bool settled = true;
    for (const auto& round : rounds) {
        // In small batches, so the socket's receive queue never overflows.
        for (std::size_t i = 0; i < round.size(); ++i) {
            h.send(round[i]);
            // settle() stands on the left of && so that it still runs after an earlier failure.
            // The result is asserted after the second count, which keeps the test macros out of
            // the measured stretch.
            if (i % 50 == 49)
                settled = h.settle() && settled;
        }
        settled = h.settle() && settled;
        h.discard();
    }
    const auto after = testing::allocation_count();
    ASSERT_TRUE(settled);
    EXPECT_EQ(after, before);
    // The warm-up datagram plus 5 * 200 gives 1001.
    EXPECT_EQ(h.packets(), 1u + kRounds * kPerRound);
    // Per round: the duplicates, the foreign datagram and the unknown kind.
    EXPECT_EQ(h.drops(), kRounds * (kPerRound + 2u));
}

}  // namespace
}  // namespace tolvane::net
