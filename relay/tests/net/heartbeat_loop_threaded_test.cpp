/*
 * Runs heartbeat_loop on a thread of its own over real loopback sockets, and judges it by what
 * arrives and what is logged. The test thread owns the socket and the stop signal, which the loop
 * uses until it returns, so each test raises the signal and joins before they go out of scope.
 */
#include "net/heartbeat_loop.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "net/udp_test_peer.hpp"
#include "support/process.hpp"

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;
using testing::bytes;

TEST(HeartbeatLoop, SendsAtOnceThenEveryIntervalUntilStopped) {
    testing::UdpTestPeer server;
    UniqueFd client = testing::connected_client(server.address());
    auto stop_signal = StopSignal::create();
    ASSERT_TRUE(stop_signal);
    const auto start = Clock::now();
    std::thread worker([&] { heartbeat_loop(client.get(), 0x12345678, **stop_signal, 600ms); });

    std::vector<Clock::time_point> at;
    while (at.size() < 3) {
        // The timeout is more than three intervals, so only a stalled loop runs into it.
        auto d = server.receive(2s);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->bytes, bytes({0x05, 0x78, 0x56, 0x34, 0x12}));
        at.push_back(d->at);
    }
    // Bounds leave room for a loaded machine while telling "at once" and
    // "within a slice" apart from a whole interval.
    EXPECT_LT(at[0] - start, 300ms);
    // Arrival times carry the test thread's wake-up jitter.
    for (int i = 1; i < 3; ++i) {
        EXPECT_GE(at[i] - at[i - 1], 600ms - 25ms);
        EXPECT_LT(at[i] - at[i - 1], 600ms + 250ms);
    }

    // The third heartbeat has just arrived, so most of a 600 ms wait is still ahead; a join within
    // 100 ms shows that the signal cuts the wait short.
    const auto stop = Clock::now();
    (*stop_signal)->raise();
    worker.join();
    EXPECT_LT(Clock::now() - stop, 100ms);
}

TEST(HeartbeatLoop, SendFailuresAreLoggedAndTheWorkerCarriesOn) {
    log::init("info", "never");
    std::uint16_t dead_port;
    {
        // Borrows a port number that nobody listens on once the peer is destroyed at the end of
        // the block.
        testing::UdpTestPeer gone;
        dead_port = gone.port();
    }
    UniqueFd client = testing::connected_client(SocketAddress::ipv4(INADDR_LOOPBACK, dead_port));
    auto stop = StopSignal::create();
    ASSERT_TRUE(stop);
    ::testing::internal::CaptureStderr();
    std::thread worker(
        [&] { heartbeat_loop(client.get(), 1, **stop, std::chrono::milliseconds(20)); });
    // Time for many 20 ms rounds. On a connected UDP socket the refusal comes back after a send
    // and is reported by a later call, so a single send would not be enough.
    std::this_thread::sleep_for(400ms);
    (*stop)->raise();
    worker.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(testing::count_occurrences(
                  err, "WARN  tolvane_relay::net] heartbeat send: Connection refused"),
              1u)
        << err;
}

}  // namespace
}  // namespace tolvane::net
