/*
 * Checks, on one thread and without sockets, how a decoded command changes a ControlState and how
 * a double delay is narrowed to float. Each state test starts from a fresh fixture on bus 3 with
 * 120 ms and passes a time later than the creation time, so a refreshed last_control() can be told
 * from an untouched one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/control_rx_loop.hpp"
#include "control/delay_ms.hpp"

namespace tolvane::control {
namespace {

struct Fixture {
    Clock::time_point created = Clock::now();
    // Reads `created`, so it must stay declared after it: members are initialised in declaration
    // order.
    ControlState state{3, 120.0f, created};
};

TEST(ApplyControlCommand, NewDelayReachesStateAndLine) {
    struct Case {
        double delay_ms;
        float stored;
        std::size_t samples;
    };
    // Samples run at 48 per millisecond, so 35.5 gives 35.5 * 48 = 1704, and are held within 0 to
    // 32767. The stored delay is not clamped: -10 stays -10 while giving 0 samples.
    const Case cases[] = {
        {120.0, 120.0f, 5760},    {35.5, 35.5f, 1704},
        {-10.0, -10.0f, 0},       {0.0, 0.0f, 0},
        {5000.0, 5000.0f, 32767}, {1e300, std::numeric_limits<float>::infinity(), 32767},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto later = f.created + std::chrono::seconds(1);
        apply_control_command(SetSessionDelay{"anyone", c.delay_ms}, f.state, later);
        EXPECT_EQ(f.state.delay_ms(), c.stored) << c.delay_ms;
        EXPECT_EQ(f.state.delay_samples().load(), c.samples) << c.delay_ms;
        EXPECT_EQ(f.state.last_control(), later);
        EXPECT_EQ(f.state.bus(), 3);
    }
}

TEST(ApplyControlCommand, AssignmentChangesBusWhateverTheName) {
    Fixture f;
    const auto later = f.created + std::chrono::seconds(2);
    EXPECT_TRUE(
        apply_control_command(SetRelayAssignment{"some-other-relay", "off"}, f.state, later));
    EXPECT_EQ(f.state.bus(), 0);
    EXPECT_EQ(f.state.last_control(), later);
    apply_control_command(SetRelayAssignment{"x", "monitor"}, f.state, later);
    EXPECT_EQ(f.state.bus(), 2);
    // Matching is case-sensitive, so `Monitor` falls to bus 1 instead of 2.
    apply_control_command(SetRelayAssignment{"x", "Monitor"}, f.state, later);
    EXPECT_EQ(f.state.bus(), 1);
    EXPECT_EQ(f.state.delay_samples().load(), 5760u);
    EXPECT_EQ(f.state.delay_ms(), 120.0f);
}

TEST(ApplyControlCommand, PongOnlyRefreshesAndWelcomeChangesNothing) {
    Fixture f;
    const auto later = f.created + std::chrono::seconds(3);
    // Both fields differ from the fixture, so applying this welcome would show as bus 0 and 0
    // samples.
    apply_control_command(Welcome{"off", 0.0}, f.state, later);
    EXPECT_EQ(f.state.last_control(), f.created);
    EXPECT_EQ(f.state.bus(), 3);
    EXPECT_EQ(f.state.delay_samples().load(), 5760u);
    EXPECT_EQ(f.state.delay_ms(), 120.0f);

    EXPECT_FALSE(apply_control_command(Pong{}, f.state, later));
    EXPECT_EQ(f.state.last_control(), later);
    EXPECT_EQ(f.state.bus(), 3);
    EXPECT_EQ(f.state.delay_samples().load(), 5760u);
}

TEST(DelayMsToF32, RoundsToNearestAndOverflowsToInfinity) {
    EXPECT_EQ(delay_ms_to_f32(35.5), 35.5f);
    EXPECT_EQ(delay_ms_to_f32(0.1), 0.1f);
    // This double is exactly the largest float, so it must come back finite.
    EXPECT_EQ(delay_ms_to_f32(3.4028234663852886e38), std::numeric_limits<float>::max());
    EXPECT_EQ(delay_ms_to_f32(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(delay_ms_to_f32(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(delay_ms_to_f32(std::nan(""))));
}

}  // namespace
}  // namespace tolvane::control
