// A hundred `connect` attempts in one process, each hit by an I/O error the
// output recovers from and then ended by a disconnect of the device: every
// attempt ends as DeviceLost and gives back all it took.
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

// Answers every REGISTER with ACCEPT (session 7, 48000 Hz stereo); the
// device fails before the missing audio would matter.
class Broadcaster {
  public:
    Broadcaster() : thread_([this](std::stop_token stop) { run(stop); }) {}
    const SocketAddress& address() const { return peer_.address(); }

  private:
    void run(std::stop_token stop) {
        const auto accept = testing::bytes({0x02, 2, 7, 0, 0, 0, 0x80, 0xBB, 0, 0, 2, 240, 0});
        while (!stop.stop_requested()) {
            auto d = peer_.receive(20ms);
            if (d && !d->bytes.empty() && d->bytes[0] == std::byte{0x01})
                peer_.send_to(d->from, accept);
        }
    }

    testing::UdpTestPeer peer_;
    std::jthread thread_;
};

TEST(DeviceFaultChurn, AHundredFaultedAttemptsLeaveNothingBehind) {
    log::init("off", "never");
    testing::AlsaTestConfig alsa(
        {testing::SinkDevice{.name = "default", .description = "sink", .faults = true}});
    alsa.apply_to_this_process();
    Broadcaster broadcaster;
    auto stop = StopSignal::create().value();
    ConnectPlan plan{.options = {}, .server = broadcaster.address()};
    plan.options.name = "faults";
    plan.timings.stale_after = 10s;  // only the device ends an attempt
    plan.timings.register_timings = {.recv_timeout = 200ms, .first_delay = 1ms, .max_delay = 2ms};

    // Per attempt: an I/O error, then, once the sink took it, a disconnect.
    std::atomic<int> attempt{0};
    std::atomic<int> injected{0};
    std::jthread injector([&](std::stop_token st) {
        int done = 0;
        while (!st.stop_requested()) {
            if (attempt.load() == done) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            ++done;
            alsa.inject_fault("default", "io_error");
            testing::eventually([&] { return alsa.fault_taken("default"); }, 5s, 1ms);
            alsa.inject_fault("default", "disconnect 0");
            testing::eventually([&] { return alsa.fault_taken("default"); }, 5s, 1ms);
            injected.store(done);
        }
    });

    auto run_once = [&](int i) {
        attempt.store(i);
        auto outcome = run_connect_attempt(plan, *stop);
        return outcome && *outcome == SessionOutcome::DeviceLost;
    };
    // One attempt first: alsa-lib keeps its parsed configuration for good.
    ASSERT_TRUE(run_once(1));
    ASSERT_TRUE(testing::eventually([&] { return injected.load() == 1; }, 5s));
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t threads = entries("/proc/self/task");
    std::size_t rss_at_10 = 0;
    for (int i = 2; i <= 101; ++i) {
        ASSERT_TRUE(run_once(i)) << "attempt " << i;
        ASSERT_TRUE(testing::eventually([&] { return injected.load() == i; }, 5s));
        ASSERT_EQ(entries("/proc/self/fd"), fds) << "attempt " << i;
        // A joined thread can stay listed for a moment while the kernel
        // finishes with it.
        ASSERT_TRUE(testing::eventually([&] { return entries("/proc/self/task") == threads; }, 1s))
            << "attempt " << i << ": " << entries("/proc/self/task") << " threads";
        if (i == 10)
            rss_at_10 = rss_kib();
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Flat: no more than allocator slack between attempt 10 and 101. (Under
    // AddressSanitizer freed memory stays quarantined, and its leak check at
    // exit takes this one's place.)
    EXPECT_LT(rss_kib(), rss_at_10 + 2048) << "RSS at attempt 10: " << rss_at_10 << " KiB";
#else
    (void)rss_at_10;
#endif
}

}  // namespace
}  // namespace tolvane
