// Two hundred `connect` attempts in one process, against a broadcaster that
// comes and goes: every attempt gives back all it took. Descriptors and
// threads return to their count before the attempt, and the resident size
// stays flat.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "main/connect_session.hpp"
#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/eventually.hpp"
#include "support/own_resources.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

using testing::entries;
using testing::rss_kib;

// ACCEPT for session 7: 48000 Hz, 2 channels, 240 frames a packet.
const std::vector<std::byte> kAccept =
    testing::bytes({0x02, 2, 7, 0, 0, 0, 0x80, 0xBB, 0, 0, 2, 240, 0});

// Answers every REGISTER with ACCEPT and a little audio while `present`;
// otherwise keeps quiet, like a broadcaster that is down.
class Broadcaster {
  public:
    Broadcaster() : thread_([this](std::stop_token stop) { run(stop); }) {}
    const SocketAddress& address() const { return peer_.address(); }
    std::atomic<bool> present{true};

  private:
    void run(std::stop_token stop) {
        auto audio = testing::bytes({0x04, 7, 0, 0, 0, 0, 0, 0, 0});
        audio.resize(audio.size() + 240 * 4, std::byte{3});
        std::uint32_t seq = 0;
        while (!stop.stop_requested()) {
            auto d = peer_.receive(20ms);
            if (!d || d->bytes.empty() || d->bytes[0] != std::byte{0x01} || !present)
                continue;
            peer_.send_to(d->from, kAccept);
            for (int i = 0; i < 3; ++i) {
                ++seq;
                for (int b = 0; b < 4; ++b)
                    audio[5 + b] = static_cast<std::byte>(seq >> (8 * b));
                peer_.send_to(d->from, audio);
            }
        }
    }

    testing::UdpTestPeer peer_;
    std::jthread thread_;
};

TEST(SessionChurn, TwoHundredAttemptsLeaveNothingBehind) {
    log::init("off", "never");
    testing::AlsaTestConfig alsa({testing::SinkDevice{.name = "default", .description = "sink"}});
    alsa.apply_to_this_process();
    Broadcaster broadcaster;
    auto stop = StopSignal::create().value();
    ConnectPlan plan{.options = {}, .server = broadcaster.address()};
    plan.options.name = "churn";
    plan.options.verbose = true;
    plan.timings.stale_after = 40ms;
    plan.timings.register_timings = {.recv_timeout = 10ms, .first_delay = 1ms, .max_delay = 2ms};

    // One attempt first: alsa-lib keeps its parsed configuration for good.
    ASSERT_EQ(run_connect_attempt(plan, *stop), SessionOutcome::Stale);
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = entries("/proc/self/task");
    std::size_t rss_at_20 = 0;
    int stale = 0, failed = 0;
    for (int i = 1; i <= 200; ++i) {
        broadcaster.present = i % 4 != 0;
        auto outcome = run_connect_attempt(plan, *stop);
        if (outcome)
            stale += *outcome == SessionOutcome::Stale;
        else
            failed += outcome.error().joined() == "register failed after 5 attempts";
        ASSERT_EQ(entries("/proc/self/fd"), fds) << "attempt " << i;
        // A joined thread can stay listed for a moment while the kernel
        // finishes with it.
        ASSERT_TRUE(testing::eventually([&] { return entries("/proc/self/task") == threads; }, 1s))
            << "attempt " << i << ": " << entries("/proc/self/task") << " threads";
        if (i == 20)
            rss_at_20 = rss_kib();
    }
    EXPECT_EQ(stale, 150);
    EXPECT_EQ(failed, 50);
#if !defined(__SANITIZE_ADDRESS__)
    // Flat: no more than allocator slack between attempt 20 and 200. (Under
    // AddressSanitizer freed memory stays quarantined, and its leak check at
    // exit takes this one's place.)
    EXPECT_LT(rss_kib(), rss_at_20 + 2048) << "RSS at attempt 20: " << rss_at_20 << " KiB";
#else
    (void)rss_at_20;
#endif
}

}  // namespace
}  // namespace tolvane
