// SIGTERM and Ctrl-C end the relay from the states that need a private
// network namespace: a name look-up whose resolver never answers (a silent
// server on 127.0.0.1:53 of this namespace, named in a resolv.conf mounted
// for the relay alone), and connect-multicast waiting for its welcome or
// streaming.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "control/fake_mixer.hpp"
#include "core/clock.hpp"
#include "net/multicast_test_sender.hpp"
#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"
#include "support/stop_bound.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

// Waits for the relay to end after `sig` and checks the orderly stop.
void expect_orderly_stop(Process& relay, int sig) {
    const auto signalled = Clock::now();
    relay.signal(sig);
    const auto status = relay.wait(10s);
    const auto took = Clock::now() - signalled;
    ASSERT_EQ(status, 0) << relay.err();
    EXPECT_LT(took, kStopBound) << relay.err();
    const std::string err = relay.err();
    EXPECT_NE(err.find("INFO  tolvane_relay] Ctrl-C received, shutting down"), std::string::npos)
        << err;
    EXPECT_NE(err.find("INFO  tolvane_relay] bye\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("rror"), std::string::npos) << err;
}

// A resolver that takes every query and answers none.
class SilentResolver {
  public:
    SilentResolver() : server_(53) {
        std::ofstream(dir_.path() / "resolv.conf")
            << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    }

    // The relay's command line, run in a mount namespace of its own where
    // /etc/resolv.conf names this resolver.
    std::pair<std::string, std::vector<std::string>> wrap(std::vector<std::string> args) const {
        std::vector<std::string> out = {"-m",
                                        "sh",
                                        "-c",
                                        "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                        (dir_.path() / "resolv.conf").string(),
                                        relay_binary()};
        out.insert(out.end(), args.begin(), args.end());
        return {"/usr/bin/unshare", out};
    }

    bool asked(std::chrono::milliseconds timeout) { return server_.receive(timeout).has_value(); }

  private:
    TempDir dir_;
    UdpTestPeer server_;
};

struct LookUpCase {
    const char* command;
    const char* option;
    int signal;
};

class StopDuringLookUp : public ::testing::TestWithParam<LookUpCase> {};

TEST_P(StopDuringLookUp, EndsAtOnceWithStatusZero) {
    TOLVANE_REQUIRE_PRIVATE_NETWORK();
    const auto c = GetParam();
    SilentResolver resolver;
    auto [exe, args] = resolver.wrap({c.command, c.option, "never-answers.example:5005"});
    auto relay = Process::start(exe, args, {{"TOLVANE_LOG", std::nullopt}});
    ASSERT_TRUE(resolver.asked(10s)) << relay.err();
    expect_orderly_stop(relay, c.signal);
}

INSTANTIATE_TEST_SUITE_P(Commands, StopDuringLookUp,
                         ::testing::Values(LookUpCase{"connect", "--server", SIGINT},
                                           LookUpCase{"connect", "--server", SIGTERM},
                                           LookUpCase{"connect-multicast", "--control-server",
                                                      SIGTERM}),
                         [](const auto& info) {
                             return std::string(info.param.command[7] ? "Multicast" : "Connect") +
                                    (info.param.signal == SIGINT ? "CtrlC" : "Sigterm");
                         });

class MulticastStop : public ::testing::Test {
  protected:
    void SetUp() override { TOLVANE_REQUIRE_PRIVATE_NETWORK(); }

    Process start_relay() {
        auto env = alsa_.env();
        env["TOLVANE_LOG"] = std::nullopt;
        return Process::start(
            relay_binary(),
            {"connect-multicast", "--control-server", mixer_.address(), "--group-addr", "239.6.6.6",
             "--group-port", "44006", "--name", "stop-test"},
            env);
    }

    // The relay_bye datagrams that reach the mixer within `d`.
    std::size_t byes_within(std::chrono::milliseconds d) {
        std::size_t n = 0;
        const auto until = Clock::now() + d;
        while (Clock::now() < until) {
            if (auto got = mixer_.receive(10ms); got && got->starts_with(R"({"op":"relay_bye")"))
                ++n;
        }
        return n;
    }

    AlsaTestConfig alsa_{{SinkDevice{.name = "default", .description = "Test sink"}}};
    FakeMixer mixer_;
};

TEST_F(MulticastStop, WhileWaitingForTheWelcome) {
    auto relay = start_relay();
    ASSERT_EQ(mixer_.receive(5s), R"({"op":"register_relay","name":"stop-test"})") << relay.err();
    expect_orderly_stop(relay, SIGTERM);
    EXPECT_EQ(byes_within(100ms), 0u);
}

TEST_F(MulticastStop, WhileStreamingSaysBye) {
    auto relay = start_relay();
    ASSERT_TRUE(mixer_.receive(5s)) << relay.err();
    mixer_.reply(R"({"op":"welcome","bus":"cue","delay_ms":0})");
    ASSERT_TRUE(relay.wait_for_err("device granted", 5s)) << relay.err();
    expect_orderly_stop(relay, SIGTERM);
    EXPECT_EQ(byes_within(500ms), 1u);
}

}  // namespace
}  // namespace tolvane::testing
