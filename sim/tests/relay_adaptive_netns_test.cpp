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
    const std::pair<double, bool> rows[] = {{kDefaultTargetMs, false}, {kSlackTargetMs, true}};
    tolvane::testing::TempDir dir;
    const std::string wav = marked_tone_wav(dir);
    for (const auto& [target, strict] : rows) {
        SCOPED_TRACE(::testing::Message() << "target " << target << " ms");
        AdaptivePlay play(Command::connect_multicast, target, {}, wav);
        ASSERT_TRUE(play.started());
        std::this_thread::sleep_for(5s);
        play.stop();
        expect_steady_play(play, 1.5, strict);
    }
}

}  // namespace
}  // namespace tolvane::sim::testing
