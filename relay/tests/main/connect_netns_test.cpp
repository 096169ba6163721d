// Run inside a private network namespace: no resolver is reachable, so the
// look-up of a name fails without any traffic leaving the machine.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tolvane::testing {
namespace {

TEST(ConnectNetns, UnresolvableServerIsAStartUpError) {
    auto relay = Process::run(relay_binary(), {"connect", "--server", "relay.invalid:5005"}, {},
                              std::chrono::seconds(20));
    EXPECT_EQ(relay.status(), 1);
    const std::string err = relay.err();
    EXPECT_NE(err.find("Error: resolving relay.invalid:5005\n\nCaused by:\n    "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("server:"), std::string::npos) << err;
    EXPECT_EQ(relay.out(), "");
}

}  // namespace
}  // namespace tolvane::testing
