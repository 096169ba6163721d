/*
 * Runs the client's side of the registration handshake against a fake server on loopback and
 * checks its result, its log lines and the number of requests sent. Most tests queue the replies
 * first, since UDP keeps them in the client's socket until they are read, and then call run() on
 * the test's own thread. A second thread is used only where something must happen during the
 * handshake: taking arrival times or raising the stop signal. The cases split into replies that
 * cost one of five tries and errors that end the handshake at once.
 */
#include "net/register_with_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "net/datagrams.hpp"
#include "net/udp_test_peer.hpp"
#include "support/process.hpp"

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::count_occurrences;

const auto kAccept = bytes({0x02, 2, 0x78, 0x56, 0x34, 0x12, 0x80, 0xBB, 0, 0, 2, 0xF0, 0});
// Short enough for a unit test, in the same proportions as the real ones.
const RegisterTimings kFast{.recv_timeout = 40ms, .first_delay = 40ms, .max_delay = 200ms};

class RegisterTest : public ::testing::Test {
  protected:
    void SetUp() override { log::init("info", "never"); }

    // Runs the handshake with stderr captured into `log_`.
    Result<AcceptInfo> run(const RegisterTimings& timings = kFast) {
        ::testing::internal::CaptureStderr();
        auto r = register_with_server(client_.get(), "studio-b", *stop_, timings);
        log_ = ::testing::internal::GetCapturedStderr();
        return r;
    }
    // Replies wait in the relay socket's queue until the handshake reads them.
    void queue_reply(std::span<const std::byte> d) {
        peer_.send_to(testing::local_address(client_.get()), d);
    }
    // Takes the waiting requests out of the peer's queue, so it counts those since the previous
    // call. Call it after run() has returned: with a time-out of 0 it does not wait for more.
    std::size_t registers_received() {
        std::size_t n = 0;
        while (auto d = peer_.receive(0ms)) {
            EXPECT_EQ(d->bytes, encode_register("studio-b"));
            ++n;
        }
        return n;
    }

    // Declared before `client_`, whose initializer connects to this peer's address.
    testing::UdpTestPeer peer_;
    UniqueFd client_ = testing::connected_client(peer_.address());
    std::unique_ptr<StopSignal> stop_ = StopSignal::create().value();
    std::string log_;
};

TEST_F(RegisterTest, RepliesOtherThanAcceptOnlyUseUpATry) {
    queue_reply(bytes({0x03, 0x01}));
    queue_reply(bytes({0x06}));
    queue_reply(bytes({}));
    queue_reply(kAccept);
    auto r = run();
    ASSERT_TRUE(r) << r.error().joined();
    // The numbers in kAccept are little-endian: 78 56 34 12 reads as 0x12345678, 80 BB 0 0 as
    // 48000 and F0 0 as 240.
    EXPECT_EQ(*r, (AcceptInfo{2, 0x12345678, 48000, 2, 240}));
    // Three unusable replies and the ACCEPT: one request for each try.
    EXPECT_EQ(registers_received(), 4u);
    for (auto line : {"WARN  tolvane_relay::net] REJECT: server at capacity (code 0x01)\n",
                      "WARN  tolvane_relay::net] unexpected packet tag 0x06\n",
                      "WARN  tolvane_relay::net] short packet\n",
                      "INFO  tolvane_relay::net] accepted: session=0x12345678 48000 Hz  2 ch  "
                      "240 frames/pkt\n"})
        EXPECT_EQ(count_occurrences(log_, line), 1u) << line << log_;
}

TEST_F(RegisterTest, FiveRejectsFail) {
    for (int i = 0; i < 5; ++i)
        queue_reply(bytes({0x03, 0x01, 0xEE}));
    // The extra 0xEE after the reject code does not make the reply malformed, so all five count as
    // ordinary rejects.
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "register failed after 5 attempts");
    EXPECT_EQ(count_occurrences(log_, "REJECT: server at capacity (code 0x01)"), 5u) << log_;
    EXPECT_EQ(registers_received(), 5u);
}

TEST_F(RegisterTest, MalformedRejectOrAcceptEndsTheHandshakeAtOnce) {
    struct Case {
        std::vector<std::byte> reply;
        std::string error;
    };
    // One byte short of the 13 a whole ACCEPT has. The other variant keeps the length and changes
    // only the version byte.
    auto twelve = kAccept;
    twelve.resize(12);
    auto v3 = kAccept;
    v3[1] = std::byte{3};
    for (const auto& c : {Case{bytes({0x03}), "bad REJECT: Short"},
                          Case{twelve, "bad ACCEPT: Short"}, Case{v3, "bad ACCEPT: BadVersion"}}) {
        queue_reply(c.reply);
        queue_reply(kAccept);  // never read
        auto r = run();
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().joined(), c.error);
        EXPECT_EQ(registers_received(), 1u) << c.error;
        // The unread ACCEPT is still queued in the old socket. A new socket starts empty, so the
        // next case reads its own reply first.
        client_ = testing::connected_client(peer_.address());
    }
}

TEST_F(RegisterTest, SilentServerGetsFiveTriesWithGrowingWaits) {
    // The wait doubles from 80 ms to 160 and 320. The fourth would be 640 and is cut to max_delay,
    // 400, which is the 5 in the list of factors below.
    const RegisterTimings timings{.recv_timeout = 80ms, .first_delay = 80ms, .max_delay = 400ms};
    std::vector<Clock::time_point> arrivals;
    std::thread server([&] {
        // The 2 s limit ends the thread if fewer than five requests come, so that join() cannot
        // hang. `arrivals` is read by the test only after the join.
        while (arrivals.size() < 5)
            if (auto d = peer_.receive(2s))
                arrivals.push_back(d->at);
            else
                return;
    });
    auto r = run(timings);
    server.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "register failed after 5 attempts");
    // A receive that times out on a socket reports EAGAIN, and this is its text.
    EXPECT_EQ(
        count_occurrences(
            log_, "WARN  tolvane_relay::net] register recv: Resource temporarily unavailable"),
        5u)
        << log_;
    ASSERT_EQ(arrivals.size(), 5u);
    // Each gap is one receive time-out plus a wait of 1, 2, 4, 5 (x80 ms);
    // arrival times carry the server thread's wake-up jitter.
    const std::chrono::milliseconds expected[] = {160ms, 240ms, 400ms, 480ms};
    for (int i = 0; i < 4; ++i) {
        const auto gap = arrivals[i + 1] - arrivals[i];
        EXPECT_GE(gap, expected[i] - 25ms) << i;
        EXPECT_LT(gap, expected[i] + 70ms) << i;
    }
}

TEST_F(RegisterTest, RefusedReceiveIsAFailedTry) {
    const std::uint16_t port = peer_.port();
    // The new peer is bound while the old one still holds its port, so it gets a different one.
    // The assignment then closes the old socket. Sending to the closed port on loopback brings
    // back an ICMP error, which a connected UDP socket reports as "Connection refused".
    peer_ = testing::UdpTestPeer();  // nothing listens on `port` any more
    client_ = testing::connected_client(SocketAddress::ipv4(INADDR_LOOPBACK, port));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "register failed after 5 attempts");
    // Each receive failed at once, none timed out.
    EXPECT_EQ(count_occurrences(log_, "register recv: Connection refused"), 5u) << log_;
    EXPECT_EQ(count_occurrences(log_, "register recv:"), 5u) << log_;
}

TEST_F(RegisterTest, StopEndsTheHandshakeFromEveryWait) {
    stop_->raise();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "shutdown requested during register");
    EXPECT_TRUE(is_stop_request(r.error()));
    // A stop raised beforehand is noticed before the first request goes out.
    EXPECT_EQ(registers_received(), 0u);

    // Raised during a long receive, then during a long wait between tries:
    // the handshake ends at once either way.
    for (const auto& timings : {RegisterTimings{.recv_timeout = 10s, .first_delay = 10s},
                                RegisterTimings{.recv_timeout = 40ms, .first_delay = 10s}}) {
        // Each round needs a signal that has not been raised. It is replaced before the thread
        // that raises it starts.
        stop_ = StopSignal::create().value();
        std::thread ctrl_c([&] {
            // With a 10 s receive, 150 ms falls inside the first receive. With a 40 ms receive,
            // that one is over by then and the 10 s wait has begun.
            std::this_thread::sleep_for(150ms);
            stop_->raise();
        });
        const auto start = Clock::now();
        r = run(timings);
        const auto took = Clock::now() - start;
        ctrl_c.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().joined(), "shutdown requested during register");
        EXPECT_TRUE(is_stop_request(r.error()));
        EXPECT_LT(took, 1s);
        // The stop came before a second try in both rounds.
        EXPECT_EQ(registers_received(), 1u);
    }
}

TEST_F(RegisterTest, SendFailureIsReportedWithContext) {
    client_ = UniqueFd();
    auto r = run();
    ASSERT_FALSE(r);
    // An empty UniqueFd makes the send fail. That error is returned at once and is not retried as
    // a failed receive is.
    EXPECT_EQ(r.error().joined(), "sending REGISTER: Bad file descriptor");
}

}  // namespace
}  // namespace tolvane::net
