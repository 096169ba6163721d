// SIGTERM, SIGHUP and Ctrl-C end `connect` from every state as one orderly
// stop: BYE where a session is up, "bye", status 0, at once.
#include <signal.h>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"
#include "support/stop_bound.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Sent low byte first, so it appears as FE CA AD 0B in the datagrams below.
constexpr std::uint32_t kSession = 0x0BADCAFE;

// Appends the session id, low byte first, so `head` holds just the bytes that come before it.
// with_session({0x07}) gives 07 FE CA AD 0B.
std::vector<std::byte> with_session(std::initializer_list<int> head) {
    auto d = bytes(head);
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<std::byte>(kSession >> (8 * i)));
    return d;
}

// ACCEPT: version 2, the session, 48000 Hz, 2 channels, 240 frames a packet.
const std::vector<std::byte> kAccept = [] {
    auto d = with_session({0x02, 2});
    // 0x80, 0xBB, 0, 0 is 48000 (0xBB80) low byte first, and 240, 0 is a 16-bit field in the same
    // order.
    for (int b : {0x80, 0xBB, 0, 0, 2, 240, 0})
        d.push_back(static_cast<std::byte>(b));
    return d;
}();
const std::vector<std::byte> kBye = with_session({0x07});

enum class State { WaitingForAccept, Streaming, BackOff };

// `name` becomes the suffix of the test's name, so it must be unique and hold only characters
// GoogleTest accepts there.
struct Case {
    State state;
    int signal;
    const char* name;
};

class ConnectStop : public ::testing::TestWithParam<Case> {};

TEST_P(ConnectStop, EndsAtOnceWithStatusZero) {
    const Case c = GetParam();
    UdpTestPeer server;
    AlsaTestConfig sink({SinkDevice{.name = "default", .description = "Test sink"}});
    auto env = sink.env();
    // The checks below look for INFO lines, which a filter inherited from the caller's environment
    // could hide.
    env["TOLVANE_LOG"] = std::nullopt;
    auto relay =
        Process::start(relay_binary(),
                       {"connect", "--server", "127.0.0.1:" + std::to_string(server.port()),
                        "--name", "stop-test"},
                       env);

    // The source address of this first datagram is where the replies go. Leaving it unanswered
    // keeps the relay in WaitingForAccept.
    auto reg = server.receive(5s);
    ASSERT_TRUE(reg) << relay.err();
    ASSERT_EQ(reg->bytes.at(0), std::byte{0x01});
    switch (c.state) {
        case State::WaitingForAccept:
            break;
        case State::Streaming: {
            server.send_to(reg->from, kAccept);
            ASSERT_TRUE(relay.wait_for_err("device granted", 5s)) << relay.err();
            auto audio = with_session({0x04});
            for (int i = 0; i < 4; ++i)
                audio.push_back(std::byte{0});
            // 240 frames of two 16-bit channels are 960 bytes, after 9 bytes of kind, session and
            // sequence number.
            audio.resize(audio.size() + 240 * 4, std::byte{1});
            server.send_to(reg->from, audio);
            break;
        }
        case State::BackOff:
            server.send_to(reg->from, bytes({0x03}));  // a malformed REJECT ends the attempt
            // Waiting for this line puts the signal inside the 2 s back-off, which the stop has to
            // cut short.
            ASSERT_TRUE(relay.wait_for_err("reconnect attempt 2 in 2s", 5s)) << relay.err();
            break;
    }

    const auto signalled = Clock::now();
    relay.signal(c.signal);
    const auto status = relay.wait(10s);
    const auto took = Clock::now() - signalled;
    ASSERT_EQ(status, 0) << relay.err();
    EXPECT_LT(took, kStopBound) << relay.err();

    const std::string err = relay.err();
    EXPECT_EQ(count_occurrences(err, "INFO  tolvane_relay] Ctrl-C received, shutting down"), 1u)
        << err;
    EXPECT_NE(err.find("INFO  tolvane_relay] bye\n"), std::string::npos) << err;
    // In BackOff the malformed REJECT had already failed an attempt before the signal, so an error
    // in the log says nothing about the stop.
    if (c.state != State::BackOff) {
        EXPECT_EQ(err.find("session error"), std::string::npos) << "a stop is not an error\n"
                                                                << err;
    }

    // BYE goes out exactly when a session was up.
    std::size_t byes = 0;
    // The relay has exited, so this drains what it sent earlier, a repeated REGISTER for example.
    // Only an exact match of kind and session counts as BYE.
    while (auto d = server.receive(c.state == State::Streaming ? 500ms : 100ms)) {
        if (d->bytes == kBye)
            ++byes;
    }
    EXPECT_EQ(byes, c.state == State::Streaming ? 1u : 0u);
}

// A selection, not every pairing: SIGHUP is tried only while streaming and SIGINT only before the
// ACCEPT.
INSTANTIATE_TEST_SUITE_P(
    States, ConnectStop,
    ::testing::Values(Case{State::WaitingForAccept, SIGTERM, "WaitingForAcceptSigterm"},
                      Case{State::WaitingForAccept, SIGINT, "WaitingForAcceptCtrlC"},
                      Case{State::Streaming, SIGTERM, "StreamingSigterm"},
                      Case{State::Streaming, SIGHUP, "StreamingSighup"},
                      Case{State::BackOff, SIGTERM, "BackOffSigterm"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::testing
