/*
 * Runs the relay's side of the control plane over real loopback UDP while the test thread plays
 * the mixer. Registration runs in a short-lived thread that hands back one result; the heartbeat
 * and receive loops run in worker threads until a StopSignal is raised or, for the receive loop,
 * until the port refuses. The mixer answers whoever spoke last, so the relay has to send before a
 * reply can reach it. Received commands are seen through the shared ControlState, which the tests
 * poll with eventually().
 */
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/control_heartbeat_loop.hpp"
#include "control/control_register.hpp"
#include "control/control_rx_loop.hpp"
#include "control/control_socket.hpp"
#include "control/fake_mixer.hpp"
#include "core/worker_thread.hpp"
#include "support/eventually.hpp"

namespace tolvane::control {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeMixer;

struct Connected {
    FakeMixer mixer;
    UniqueFd fd;

    Connected() {
        auto s = open_control_socket(mixer.socket_address());
        EXPECT_TRUE(s) << s.error().joined();
        // Takes over the descriptor from the result, so the socket lives as long as this object.
        fd = std::move(*s);
    }
};

// Registers in the background while the test plays the mixer.
Result<Registration> register_against(Connected& c, const std::string& name,
                                      const std::function<void(FakeMixer&)>& mixer_side,
                                      std::chrono::microseconds timeout = kRegisterTimeout) {
    // Written by the relay thread and read only after join(), which makes the plain, unlocked
    // variable sound to use.
    std::optional<Result<Registration>> result;
    // Never raised here, so registration can end only by a reply, an error or the timeout. If
    // `mixer_side` sends nothing, join() waits for that.
    auto stop = StopSignal::create();
    EXPECT_TRUE(stop);
    std::thread relay([&] { result = control_register(c.fd.get(), name, **stop, timeout); });
    mixer_side(c.mixer);
    relay.join();
    return std::move(*result);
}

TEST(ControlRegister, WelcomeGivesBusAndDelay) {
    Connected c;
    std::optional<std::string> sent;
    // The name holds a quote, a newline and a two-byte UTF-8 character: the first two must arrive
    // escaped, the last as raw bytes.
    auto reg = register_against(c, "studio \"a\"\n\xC3\xA9", [&](FakeMixer& m) {
        sent = m.receive(2s);
        m.reply(R"({"op":"welcome","bus":"cue","delay_ms":120})");
    });
    ASSERT_EQ(sent, "{\"op\":\"register_relay\",\"name\":\"studio \\\"a\\\"\\n\xC3\xA9\"}");
    ASSERT_TRUE(reg) << reg.error().joined();
    EXPECT_EQ(reg->bus, 3);
    EXPECT_EQ(reg->delay_ms, 120.0f);
}

// A valid command other than welcome still completes registration, with bus 1 and no delay; only
// undecodable bytes, as in the next test, make a reply fail.
TEST(ControlRegister, OtherCommandMeansBusOneWithoutDelay) {
    Connected c;
    auto reg = register_against(c, "r", [](FakeMixer& m) {
        m.receive(2s);
        m.reply(R"({"op":"pong"})");
    });
    ASSERT_TRUE(reg) << reg.error().joined();
    EXPECT_EQ(reg->bus, 1);
    EXPECT_EQ(reg->delay_ms, 0.0f);
}

TEST(ControlRegister, FailuresCarryTheRegistrationChain) {
    {
        Connected c;
        auto reg = register_against(c, "r", [](FakeMixer& m) {
            m.receive(2s);
            m.reply("hello");
        });
        ASSERT_FALSE(reg);
        // The chain runs from the outermost context to the cause, so the third entry, not compared
        // here, is the decoder's own description.
        const auto& chain = reg.error().chain();
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(chain[0], "registering on control plane");
        EXPECT_EQ(chain[1], "parsing Welcome");
    }
    {
        // Cut to 2048 bytes, the object never closes.
        Connected c;
        auto reg = register_against(c, "r", [](FakeMixer& m) {
            m.receive(2s);
            m.reply(R"({"op":"welcome","bus":")" + std::string(3000, 'x') + R"(","delay_ms":1})");
        });
        ASSERT_FALSE(reg);
        EXPECT_EQ(reg.error().chain().at(1), "parsing Welcome");
    }
    {
        Connected c;
        // Taken before the thread starts, so the measured time covers the whole wait and the lower
        // bound holds even if the thread starts late.
        const auto start = Clock::now();
        auto reg = register_against(
            c, "r", [](FakeMixer& m) { m.receive(2s); }, 300ms);
        ASSERT_FALSE(reg);
        EXPECT_GE(Clock::now() - start, 300ms);
        // A timeout surfaces as the system text for EAGAIN, not as a message of its own.
        EXPECT_EQ(reg.error().joined(),
                  "registering on control plane: receiving Welcome: Resource temporarily "
                  "unavailable");
    }
    {
        Connected c;
        c.mixer.close();
        auto stop = StopSignal::create().value();
        // Called directly, as there is no mixer side to play. The send itself goes through; the
        // closed port is reported to the receive that follows, hence `receiving Welcome` in the
        // text.
        auto reg = control_register(c.fd.get(), "r", *stop, 2s);
        ASSERT_FALSE(reg);
        EXPECT_EQ(reg.error().joined(),
                  "registering on control plane: receiving Welcome: Connection refused");
    }
}

TEST(OpenControlSocket, RefusesAnIpv6Mixer) {
    auto addr = parse_socket_address("[::1]:19997");
    // The address must parse, so that the failure below can only come from opening the socket.
    ASSERT_TRUE(addr);
    auto s = open_control_socket(*addr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "connecting to control plane");
    EXPECT_EQ(s.error().chain().size(), 2u);
}

TEST(ControlHeartbeatLoop, SendsAtOnceThenEveryPeriodAndStopsQuickly) {
    Connected c;
    auto stop_signal = StopSignal::create().value();
    const auto start = Clock::now();
    // The thread refers to `c` and `stop_signal`, so both must outlive it.
    auto worker = WorkerThread::spawn(
        "ctrl-hb", [&] { control_heartbeat_loop(c.fd.get(), "studio-a", *stop_signal, 300ms); });
    ASSERT_TRUE(worker);
    std::vector<Clock::duration> arrivals;
    for (int i = 0; i < 3; ++i) {
        auto hb = c.mixer.receive(2s);
        ASSERT_EQ(hb, R"({"op":"relay_heartbeat","name":"studio-a"})");
        arrivals.push_back(Clock::now() - start);
    }
    // Half a period: a loop that waited before its first send would arrive at 300 ms or later.
    EXPECT_LT(arrivals[0], 150ms);
    // The test notes arrival when it wakes, which may be late for the earlier datagram, so the gap
    // may look shorter than 300 ms. The 50 ms of slack allows for that.
    EXPECT_GE(arrivals[1] - arrivals[0], 250ms);
    EXPECT_GE(arrivals[2] - arrivals[1], 250ms);
    const auto stop = Clock::now();
    // Raised just after a heartbeat, with most of the 300 ms period still to run; joining within
    // 100 ms shows that the signal cuts the wait short.
    stop_signal->raise();
    worker->join();
    EXPECT_LT(Clock::now() - stop, 100ms);
}

TEST(ControlHeartbeatLoop, KeepsGoingAfterFailedSends) {
    Connected c;
    const std::uint16_t port = c.mixer.port();
    auto stop = StopSignal::create().value();
    c.mixer.close();
    auto worker = WorkerThread::spawn(
        "ctrl-hb", [&] { control_heartbeat_loop(c.fd.get(), "r", *stop, 100ms); });
    ASSERT_TRUE(worker);
    // With nobody on the port, every other send fails as refused.
    std::this_thread::sleep_for(450ms);
    // Binds the same port again, so the relay's existing socket reaches it without being reopened.
    // A refusal still pending may cost one more send; the one-second wait spans about ten periods.
    FakeMixer back(port);
    EXPECT_EQ(back.receive(1s), R"({"op":"relay_heartbeat","name":"r"})");
    stop->raise();
    worker->join();
}

// Runs control_rx_loop in a worker for each test, starting from bus 3 and 120 ms.
class ControlRxLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Registration makes the mixer know the relay's address.
        ASSERT_TRUE(send_datagram(conn_.fd.get(), "hello"));
        ASSERT_TRUE(conn_.mixer.receive(1s));
        auto w = WorkerThread::spawn("ctrl-rx", [this] {
            control_rx_loop(conn_.fd.get(), *stop_, state_,
                            [this](std::uint8_t bus) { buses_told_.push_back(bus); });
            // Set once the loop has returned, so a test can see it end by itself without joining.
            ended_.store(true);
        });
        ASSERT_TRUE(w);
        worker_ = std::move(*w);
    }
    void TearDown() override {
        // Also runs after tests that have already stopped and joined, and after a SetUp that
        // failed before `worker_` was started, so raise() and join() must bear both.
        stop_->raise();
        worker_.join();
    }

    Connected conn_;
    // Ten seconds in the past, so a refresh by a command is clearly later. `state_` reads it and
    // must stay below it.
    const Clock::time_point created_ = Clock::now() - 10s;
    ControlState state_{3, 120.0f, created_};
    std::unique_ptr<StopSignal> stop_ = StopSignal::create().value();
    // Written by the worker, read once it has ended or after eventually().
    std::vector<std::uint8_t> buses_told_;
    std::atomic<bool> ended_{false};
    // Declared last and so destroyed first, before the members its thread refers to.
    WorkerThread worker_;
};

TEST_F(ControlRxLoopTest, AppliesCommandsAndSurvivesGarbage) {
    conn_.mixer.reply("not json");
    // Valid JSON if read whole, as leading spaces are allowed; cut at 2048 bytes, as in
    // registration, nothing but spaces remains.
    conn_.mixer.reply(std::string(3000, ' ') + R"({"op":"pong"})");
    conn_.mixer.reply(R"({"op":"welcome","bus":"off","delay_ms":0})");
    conn_.mixer.reply(R"({"op":"set_session_delay","name":"x","delay_ms":35.5})");
    // The delay command was sent last, so seeing its value shows that the loop outlived the three
    // datagrams before it.
    ASSERT_TRUE(eventually([&] { return state_.delay_ms() == 35.5f; }));
    EXPECT_GT(state_.last_control(), created_);
    EXPECT_EQ(state_.bus(), 3) << "a welcome outside registration changes nothing";
    EXPECT_EQ(state_.delay_samples().load(), 1704u);
    conn_.mixer.reply(R"({"op":"set_relay_assignment","name":"x","feed":"monitor"})");
    ASSERT_TRUE(eventually([&] { return state_.bus() == 2; }));

    const auto before = state_.last_control();
    // Lets the clock move on, as the check below needs a strictly later time.
    std::this_thread::sleep_for(5ms);
    conn_.mixer.reply(R"({"op":"pong"})");
    ASSERT_TRUE(eventually([&] { return state_.last_control() > before; }));
    EXPECT_FALSE(ended_.load());
    stop_->raise();
    // `buses_told_` is an unlocked vector; the join must come before it is read.
    worker_.join();
    // The session was told of the new bus, once.
    EXPECT_EQ(buses_told_, std::vector<std::uint8_t>{2});
}

TEST_F(ControlRxLoopTest, EndsAtOnceWhenStopped) {
    // Gives the loop time to settle into its wait, so that stopping has to wake it.
    std::this_thread::sleep_for(100ms);
    const auto stop = Clock::now();
    stop_->raise();
    ASSERT_TRUE(eventually([&] { return ended_.load(); }, 1s));
    EXPECT_LT(Clock::now() - stop, 100ms);
}

TEST_F(ControlRxLoopTest, EndsOnARefusedPort) {
    conn_.mixer.close();
    // The refusal of this send is reported to the next receive.
    ASSERT_TRUE(send_datagram(conn_.fd.get(), "x"));
    ASSERT_TRUE(eventually([&] { return ended_.load(); }));
    // The loop ended because of the refusal and not a stop, unlike the heartbeat loop, which
    // carries on after refused sends.
    EXPECT_FALSE(stop_->raised());
}

}  // namespace
}  // namespace tolvane::control
