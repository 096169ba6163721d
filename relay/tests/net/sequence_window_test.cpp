#include "net/sequence_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane::net {
namespace {

TEST(SequenceWindow, AcceptsNewerAndFarBackwardJumpsOnly) {
    struct Step {
        std::uint32_t seq;
        bool accepted;
    };
    const std::vector<std::vector<Step>> runs = {
        {{7, true}, {5, false}, {7, false}, {8, true}},
        {{4000000, true}, {10, true}, {11, true}},
        {{4294967295u, true}, {0, true}},
        {{1500000, true}, {600000, false}, {500000, true}},
        {{3000000000u, true}},
        {{0, true}, {0, false}},
        {{1000000, true}, {0, true}},  // exactly the restart distance
        {{1000000, true}, {1, false}},
    };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        SequenceWindow w;
        for (auto [seq, accepted] : runs[r]) {
            EXPECT_EQ(w.accepts(seq), accepted) << "run " << r << " seq " << seq;
            if (w.accepts(seq))
                w.record(seq);
        }
    }
}

// One stray number far ahead, then the genuine stream: it is rejected until
// kResyncAfter numbers in order have come, and the last of them is taken.
TEST(SequenceWindow, ARunOfRejectedNumbersInOrderBecomesTheNewCount) {
    using V = SequenceWindow::Verdict;
    SequenceWindow w;
    ASSERT_EQ(w.offer(100), V::Accepted);
    ASSERT_EQ(w.offer(900100), V::Accepted);
    for (std::uint32_t i = 1; i < SequenceWindow::kResyncAfter; ++i)
        ASSERT_EQ(w.offer(100 + i), V::Rejected) << i;
    EXPECT_EQ(w.offer(150), V::Resynced);
    EXPECT_EQ(w.offer(151), V::Accepted);
    EXPECT_EQ(w.offer(151), V::Rejected);
}

TEST(SequenceWindow, ARunIsBrokenByDisorderOrAnAcceptedNumber) {
    using V = SequenceWindow::Verdict;
    struct Case {
        const char* what;
        std::uint32_t breaker;  // offered after 30 rejected numbers 1..30
        V breaker_verdict;
        std::uint32_t run_after;  // rejected numbers 501.. until the resync
    };
    const Case cases[] = {
        // The breaker starts a new run of one.
        {"a repeat of the previous rejected number", 30, V::Rejected, 49},
        {"an older rejected number", 5, V::Rejected, 49},
        // Nothing is owed after an accepted number.
        {"an accepted number", 2000, V::Accepted, 50},
    };
    for (const auto& c : cases) {
        SequenceWindow w;
        ASSERT_EQ(w.offer(1000), V::Accepted);
        for (std::uint32_t s = 1; s <= 30; ++s)
            ASSERT_EQ(w.offer(s), V::Rejected) << c.what;
        EXPECT_EQ(w.offer(c.breaker), c.breaker_verdict) << c.what;
        for (std::uint32_t i = 1; i < c.run_after; ++i)
            ASSERT_EQ(w.offer(500 + i), V::Rejected) << c.what << " " << i;
        EXPECT_EQ(w.offer(500 + c.run_after), V::Resynced) << c.what;
    }
}

}  // namespace
}  // namespace tolvane::net
