/*
 * Exercises multicast reception against the real kernel, in a private network namespace: opening
 * and sharing the socket, the kernel's bus filter, and the receive loop on its worker thread.
 * Datagrams come from MulticastTestSender and pass through the socket; in the loop tests the
 * worker decodes them into a ring that the test thread reads. Delivery is asynchronous, so the
 * tests poll for an expected state, or wait for a quiet period when they must show that nothing
 * more came.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/worker_thread.hpp"
#include "net/audio_receiver.hpp"
#include "net/multicast_socket.hpp"
#include "net/multicast_test_audio.hpp"
#include "net/multicast_test_sender.hpp"
#include "support/eventually.hpp"

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::mc_audio;
using testing::MulticastTestSender;
using testing::StereoFrame;

constexpr const char* kGroup = "239.7.7.7";
constexpr std::uint16_t kPort = 47006;

// inet_pton writes the address in network byte order, which is how in_addr holds it.
in_addr group_addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST(OpenMulticastSocket, JoinsNonBlockingCloseOnExecAndShareable) {
    TOLVANE_REQUIRE_PRIVATE_NETWORK();
    auto a = open_multicast_socket(group_addr(kGroup), kPort);
    ASSERT_TRUE(a) << a.error().joined();
    auto b = open_multicast_socket(group_addr(kGroup), kPort);
    ASSERT_TRUE(b) << "address reuse lets a second relay share the port: " << b.error().joined();
    // Two separate flag sets: F_GETFL reads the status flags, F_GETFD the descriptor's own.
    EXPECT_TRUE(::fcntl(a->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(a->get(), F_GETFD) & FD_CLOEXEC);

    MulticastTestSender sender(kGroup, kPort);
    sender.send(mc_audio(3, 1, {{1, 2}}));
    for (const auto* fd : {&*a, &*b}) {
        // 10 bytes are a 6-byte header and one frame of 4. The single datagram must reach both
        // sockets; until it does, the non-blocking recv returns -1 and is tried again.
        std::byte buf[64];
        ASSERT_TRUE(eventually([&] { return ::recv(fd->get(), buf, sizeof buf, 0) == 10; }));
    }
}

TEST(OpenMulticastSocket, FailuresNameTheStepUnderTheJoin) {
    TOLVANE_REQUIRE_PRIVATE_NETWORK();
    auto unicast = open_multicast_socket(group_addr("127.0.0.2"), kPort);
    ASSERT_FALSE(unicast);
    EXPECT_EQ(unicast.error().joined(),
              "joining multicast group: joining multicast group: Invalid argument");

    // A port held without address reuse cannot be shared.
    UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A port of its own, so that `holder` is what the bind collides with.
    const auto any = SocketAddress::ipv4(INADDR_ANY, kPort + 1);
    ASSERT_EQ(::bind(holder.get(), any.raw(), any.len), 0);
    auto busy = open_multicast_socket(group_addr(kGroup), kPort + 1);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().joined(),
              "joining multicast group: binding multicast socket: Address already in use");
}

TEST(BusFilter, TheKernelDropsOnlyOtherBusesAudio) {
    TOLVANE_REQUIRE_PRIVATE_NETWORK();
    auto socket = open_multicast_socket(group_addr(kGroup), kPort);
    ASSERT_TRUE(socket) << socket.error().joined();
    // Set before the first send, so every datagram below meets the filter.
    ASSERT_TRUE(set_bus_filter(socket->get(), 3));
    MulticastTestSender sender(kGroup, kPort);
    const std::vector<std::vector<std::byte>> sent = {
        mc_audio(2, 1, {{5, 5}}),                    // another bus: dropped
        mc_audio(3, 2, {{7, 7}}),                    // the bus
        {std::byte{8}, std::byte{2}, std::byte{0}},  // too short to tell: kept
        {std::byte{4}, std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}},
        mc_audio(0, 3, {}),  // another bus: dropped
    };
    for (const auto& d : sent)
        sender.send(d);
    const auto received = [&] {
        std::vector<std::vector<std::byte>> got;
        pollfd p{socket->get(), POLLIN, 0};
        // Reads until 200 ms pass without a datagram; that silence is the evidence that the others
        // were dropped.
        while (::poll(&p, 1, 200) == 1) {
            std::vector<std::byte> buf(64);
            const ssize_t n = ::recv(socket->get(), buf.data(), buf.size(), 0);
            if (n < 0)
                break;
            // Cut to the received length, so that whole datagrams can be compared.
            buf.resize(static_cast<std::size_t>(n));
            got.push_back(buf);
        }
        return got;
    };
    // Entries 0 and 4 are gone and the rest keep their order. Entry 3 begins with 4 and has no
    // byte equal to 3, yet it stays: what is not recognised as another bus's audio is passed on.
    EXPECT_EQ(received(), (std::vector<std::vector<std::byte>>{sent[1], sent[2], sent[3]}));

    // A new filter replaces the old one.
    ASSERT_TRUE(set_bus_filter(socket->get(), 0));
    // Had the old filter stayed, bus 3 would arrive here; had both applied, nothing would.
    sender.send(mc_audio(0, 4, {}));
    sender.send(mc_audio(3, 5, {}));
    EXPECT_EQ(received(), (std::vector<std::vector<std::byte>>{mc_audio(0, 4, {})}));
}

// Runs an AudioReceiver on a worker thread while the test holds the ring's consumer end. The two
// threads share the counters, the stop signal and the `ended_` flag, and the worker is joined
// before any of these is replaced or destroyed.
class MulticastRxLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TOLVANE_REQUIRE_PRIVATE_NETWORK();
        auto socket = open_multicast_socket(group_addr(kGroup), kPort);
        ASSERT_TRUE(socket) << socket.error().joined();
        auto ring = audio::create_ring(8192);
        ASSERT_TRUE(ring);
        consumer_.emplace(std::move(ring->second));
        start(std::move(*socket), std::move(ring->first));
    }
    // Also runs when SetUp failed, or after a test has called stop() itself, so stop() has to cope
    // with a missing signal and a worker already joined.
    void TearDown() override { stop(); }

    // Needs the previous worker to be joined: the thread reads `socket_` and `stop_` through
    // `this`, and both are replaced here. They are set before the spawn for the same reason.
    void start(UniqueFd fd, audio::RingProducer producer) {
        socket_ = std::move(fd);
        stop_ = StopSignal::create().value();
        auto w = WorkerThread::spawn(
            "mc-rx", [this, receiver = AudioReceiver<MulticastAudioDecoder>(
                                MulticastAudioDecoder(bus_), std::move(producer), stats_,
                                last_packet_ms_)]() mutable {
                receiver.run(socket_.get(), *stop_);
                // Reached whenever run() returns, after a stop as well as after an error; the
                // tests tell the two apart by the stop signal.
                ended_.store(true);
            });
        ASSERT_TRUE(w);
        worker_ = std::move(*w);
    }
    void stop() {
        if (stop_)
            stop_->raise();
        worker_.join();
    }

    // Counts samples, not frames: a stereo frame adds 2.
    std::size_t drain() {
        std::size_t n = 0;
        while (consumer_->pop())
            ++n;
        return n;
    }

    std::atomic<std::uint8_t> bus_{3};
    RxStats stats_;
    UniqueFd socket_;
    std::unique_ptr<StopSignal> stop_;
    std::atomic<bool> ended_{false};
    std::atomic<std::uint64_t> last_packet_ms_{0};
    std::optional<audio::RingConsumer> consumer_;
    // Declared last and so destroyed first, while the fields its thread uses still exist.
    WorkerThread worker_;
};

TEST_F(MulticastRxLoopTest, PlaysGroupAudioAndReadsLongDatagramsWhole) {
    MulticastTestSender sender(kGroup, kPort);
    sender.send(mc_audio(2, 1, {{5, 5}}));  // another bus
    sender.send(mc_audio(3, 2, {{7, -7}}));
    ASSERT_TRUE(eventually([&] { return stats_.packets.load() == 1; }));
    // Samples are scaled by 1/32768. Getting 7 first shows that the bus 2 datagram, sent earlier,
    // left nothing in the ring.
    EXPECT_EQ(consumer_->pop(), 7 / 32768.0f);
    EXPECT_EQ(consumer_->pop(), -7 / 32768.0f);
    EXPECT_GT(last_packet_ms_.load(), 0u);

    // 3000 bytes: read whole, 748 frames and 2 bytes over.
    auto big = mc_audio(3, 3, std::vector<StereoFrame>(748, StereoFrame{1, 1}));
    // 6 + 748 * 4 = 2998 bytes, so this adds 2, less than a frame.
    big.resize(3000, std::byte{1});
    sender.send(big);
    ASSERT_TRUE(eventually([&] { return stats_.packets.load() == 2; }));
    EXPECT_EQ(drain(), 748u * 2);
}

TEST_F(MulticastRxLoopTest, EndsAtOnceWhenStopped) {
    // Gives the worker time to settle into its wait, so that the stop has to wake it.
    std::this_thread::sleep_for(50ms);
    const auto stop_at = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - stop_at, 100ms);
    EXPECT_TRUE(ended_.load());
}

TEST_F(MulticastRxLoopTest, AReceiveErrorEndsTheWorker) {
    stop();
    // The first worker set this when it ended; without the reset the wait below would pass at
    // once.
    ended_.store(false);
    // A readable descriptor that is not a socket fails every receive.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd write_end(pipe_fds[1]);
    // The unread byte keeps the pipe readable, so the loop goes on to recv, which fails because a
    // pipe is not a socket.
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    auto ring = audio::create_ring(16);
    ASSERT_TRUE(ring);
    start(UniqueFd(pipe_fds[0]), std::move(ring->first));
    ASSERT_TRUE(eventually([&] { return ended_.load(); }));
    // Nobody asked for a stop, so it was the error that ended the loop.
    EXPECT_FALSE(stop_->raised());
}

}  // namespace
}  // namespace tolvane::net
