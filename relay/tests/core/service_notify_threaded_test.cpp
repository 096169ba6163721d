#include "core/service_notify.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_notify_socket.hpp"

namespace tolvane::service_notify {
namespace {

using namespace std::chrono_literals;

// The intended use: one thread pings the watchdog while another reports the
// status. Every notification arrives whole, the statuses in the order sent.
TEST(ServiceNotifyThreaded, WatchdogPingsAndStatusesFromTwoThreadsArriveWhole) {
    testing::FakeNotifySocket manager;
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1), 0);

    constexpr int kStatuses = 50;
    constexpr int kPings = 50;
    // The socket queues only a few datagrams and a sender blocks on a full
    // queue, as with a real manager: the manager side reads as they come.
    std::vector<std::string> received;
    std::thread reader([&] {
        while (received.size() < kStatuses + kPings) {
            auto message = manager.receive(2s);
            if (!message)
                return;
            received.push_back(std::move(*message));
        }
    });
    std::thread pinger([] {
        for (int i = 0; i < kPings; ++i)
            watchdog();
    });
    for (int i = 0; i < kStatuses; ++i)
        status(fmt::format("playing 48000 Hz from mixer-{}", i));
    pinger.join();
    reader.join();

    ASSERT_EQ(received.size(), std::size_t{kStatuses + kPings});
    int next_status = 0;
    int pings = 0;
    for (const auto& message : received) {
        if (message == "WATCHDOG=1")
            ++pings;
        else
            EXPECT_EQ(message, fmt::format("STATUS=playing 48000 Hz from mixer-{}", next_status++));
    }
    EXPECT_EQ(pings, kPings);
    EXPECT_EQ(next_status, kStatuses);
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace tolvane::service_notify
