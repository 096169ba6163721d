#include <gtest/gtest.h>

#include <thread>

#include "core/clock.hpp"
#include "main/session_watchdog.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(SessionWatchdog, StaleFrom3001MsOfSilence) {
    struct Case {
        std::uint64_t now, last;
        bool stale;
    };
    for (auto c : {
             Case{10000, 7000, false},  // exactly 3000 ms
             Case{10000, 6999, true},
             Case{5000, 9000, false},  // clock set back: age 0 until it passes `last`
             Case{9000 + 3500, 9000, true},
             Case{0, 0, false},
         })
        EXPECT_EQ(packet_age_ms(c.now, c.last) >= static_cast<std::uint64_t>(kStaleAfter.count()),
                  c.stale)
            << c.now << " " << c.last;
}

TEST(SessionWatchdog, EndsOnStopOrSilence) {
    auto stop = StopSignal::create().value();
    std::atomic<std::uint64_t> last{wall_ms() - 3001};
    auto start = Clock::now();
    EXPECT_EQ(watch_packets(*stop, last), SessionOutcome::Stale);
    EXPECT_LT(Clock::now() - start, 100ms);

    // Sleeps until the silence would reach the limit, not a moment longer.
    last = wall_ms() - 100;
    start = Clock::now();
    EXPECT_EQ(watch_packets(*stop, last, 300ms), SessionOutcome::Stale);
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_LT(Clock::now() - start, 450ms);

    // A packet during the wait pushes the verdict back.
    last = wall_ms();
    std::thread packet([&] {
        std::this_thread::sleep_for(150ms);
        last = wall_ms();
    });
    start = Clock::now();
    EXPECT_EQ(watch_packets(*stop, last, 300ms), SessionOutcome::Stale);
    EXPECT_GE(Clock::now() - start, 440ms);
    packet.join();

    // A stop wins over silence, and ends a long wait at once.
    stop->raise();
    EXPECT_EQ(watch_packets(*stop, last), SessionOutcome::Shutdown);
    auto fresh = StopSignal::create().value();
    last = wall_ms();
    std::thread ctrl_c([&] {
        std::this_thread::sleep_for(50ms);
        fresh->raise();
    });
    start = Clock::now();
    EXPECT_EQ(watch_packets(*fresh, last), SessionOutcome::Shutdown);
    EXPECT_LT(Clock::now() - start, 150ms);
    ctrl_c.join();
}

// The output stream giving up ends the watch at once, packets or not.
TEST(SessionWatchdog, EndsWhenTheDeviceIsLost) {
    auto stop = StopSignal::create().value();
    auto lost = EventFd::create().value();
    std::atomic<std::uint64_t> last{wall_ms()};
    std::thread device([&] {
        std::this_thread::sleep_for(50ms);
        lost.signal();
    });
    const auto start = Clock::now();
    EXPECT_EQ(watch_packets(*stop, last, 10s, lost.fd()), SessionOutcome::DeviceLost);
    EXPECT_LT(Clock::now() - start, 2s);
    device.join();
}

}  // namespace
}  // namespace tolvane
