#include "e2e/process_usage.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::bench {
namespace {

TEST(ProcessUsage, WakeupsPerThreadNameOverTheWindow) {
    // A 2 s window. tid 11 ended inside it; tid 14 started inside it; tid 13
    // was reused by a thread of another name; the two workers share a name.
    const std::vector<ThreadSwitches> before{{10, "main", 100},
                                             {11, "gone", 50},
                                             {12, "worker", 1000},
                                             {13, "old", 500},
                                             {15, "worker", 10}};
    const std::vector<ThreadSwitches> after{{10, "main", 104},
                                            {12, "worker", 1400},
                                            {13, "new", 30},
                                            {14, "late", 20},
                                            {15, "worker", 210}};
    const auto w = wakeups_per_second(before, after, 2.0);
    struct Expected {
        const char* name;
        double per_second;
    };
    const Expected expected[] = {{"main", 2}, {"worker", 300}, {"new", 15}, {"late", 10}};
    ASSERT_EQ(w.size(), std::size(expected));
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].name, expected[i].name);
        EXPECT_DOUBLE_EQ(w[i].per_second, expected[i].per_second) << expected[i].name;
    }
    EXPECT_TRUE(wakeups_per_second(before, after, 0).empty());
}

TEST(ProcessUsage, ReadsTheThreadsOfALivingProcessOnly) {
    const auto self = read_thread_switches(::getpid());
    ASSERT_EQ(self.size(), 1u);  // gtest runs the test on the main thread alone
    EXPECT_EQ(self[0].tid, ::getpid());
    EXPECT_FALSE(self[0].name.empty());
    EXPECT_TRUE(read_thread_switches(-1).empty());
}

}  // namespace
}  // namespace tolvane::bench
