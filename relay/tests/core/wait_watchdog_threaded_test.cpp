#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "core/wait.hpp"
#include "support/fake_notify_socket.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Only the thread that asked for pings sends them, from inside its waits,
// without ending a wait before its own deadline or stop.
TEST(WaitWatchdogThreaded, OnlyTheWaitsOfTheAskingThreadPing) {
    testing::FakeNotifySocket manager;
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1), 0);
    auto stop = StopSignal::create();
    ASSERT_TRUE(stop);

    // Another thread waiting the whole time sends nothing.
    std::thread other([&] { EXPECT_FALSE(wait_unless_stopped(**stop, 10s)); });
    bool whole = false;
    std::thread main_like([&] {
        ping_watchdog_while_waiting(50ms);
        whole = wait_unless_stopped(**stop, 420ms);
    });
    main_like.join();
    EXPECT_TRUE(whole) << "a ping cut the wait short";
    std::vector<std::string> messages;
    while (auto m = manager.receive(0ms))
        messages.push_back(*m);
    // One at the start, then one every 50 ms of the 420 ms: a slow machine
    // sends fewer, never more.
    EXPECT_GE(messages.size(), 3u);
    EXPECT_LE(messages.size(), 9u);
    for (const auto& m : messages)
        EXPECT_EQ(m, "WATCHDOG=1");

    (*stop)->raise();
    other.join();
    EXPECT_FALSE(manager.receive(50ms));
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace tolvane
