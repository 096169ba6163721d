// `tolvane-relay connect-multicast --adaptive` against the mixer simulator,
// inside a private network namespace (the binary runs through in_netns.sh):
// a steady stream is heard at the target latency.
#include <gtest/gtest.h>

#include <thread>

#include "adaptive_play.hpp"
#include "support/private_network.hpp"

namespace tolvane::sim::testing {
namespace {

TEST(RelayAdaptiveNetns, SteadyMulticastStreamIsHeardAtTheTargetLatency) {
    ASSERT_TRUE(tolvane::testing::network_is_private())
        << "run this binary through relay/tests/support/in_netns.sh";
    // At the default target a stall of the machine moves the latency by up
    // to a few ms for as many seconds (see kSlackTargetMs): a wider bound there.
    const struct {
        double target_ms, bound_ms;
        bool strict;
    } rows[] = {{kDefaultTargetMs, 2.5, false}, {kSlackTargetMs, 1.5, true}};
    tolvane::testing::TempDir dir;
    const std::string wav = marked_tone_wav(dir);
    for (const auto& [target, bound, strict] : rows) {
        SCOPED_TRACE(::testing::Message() << "target " << target << " ms");
        AdaptivePlay play(Command::connect_multicast, target, {}, wav);
        ASSERT_TRUE(play.started());
        std::this_thread::sleep_for(5s);
        play.stop();
        expect_steady_play(play, bound, strict);
    }
}

}  // namespace
}  // namespace tolvane::sim::testing
