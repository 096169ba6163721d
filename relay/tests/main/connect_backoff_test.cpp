#include <gtest/gtest.h>

#include "main/backoff.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(ConnectBackoff, DoublesAfterShortAttemptsUpTo30s) {
    Backoff b;
    EXPECT_EQ(b.current(), 1s);
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 7; ++i) {
        b.after_attempt(3100ms);  // a stale session
        waits.push_back(b.current());
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST(ConnectBackoff, AnAttemptOf10sOrMoreStartsOver) {
    Backoff b;
    b.after_attempt(1s);
    b.after_attempt(1s);
    ASSERT_EQ(b.current(), 4s);
    b.after_attempt(10s);
    EXPECT_EQ(b.current(), 1s);

    // An unanswered handshake gives up after 22 s: the next attempt is
    // announced "in 1s".
    Backoff fresh;
    fresh.after_attempt(22s);
    EXPECT_EQ(fresh.current(), 1s);

    b.after_attempt(9999ms);
    EXPECT_EQ(b.current(), 2s);
}

}  // namespace
}  // namespace tolvane
