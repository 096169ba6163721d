#include <gtest/gtest.h>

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
        EXPECT_EQ(packet_age_ms(c.now, c.last) >= kStaleAgeMs, c.stale) << c.now << " " << c.last;
}

TEST(SessionWatchdog, EndsOnShutdownOrSilence) {
    std::atomic<bool> shutdown{true};
    std::atomic<std::uint64_t> last{wall_ms()};
    EXPECT_EQ(watch_session(shutdown, last, 10ms), SessionOutcome::Shutdown);

    shutdown = false;
    last = wall_ms() - 3001;
    const auto start = Clock::now();
    EXPECT_EQ(watch_session(shutdown, last, 10ms), SessionOutcome::Stale);
    EXPECT_LT(Clock::now() - start, 500ms);

    // Shutdown is looked at before the age.
    shutdown = true;
    EXPECT_EQ(watch_session(shutdown, last, 10ms), SessionOutcome::Shutdown);
}

}  // namespace
}  // namespace tolvane
