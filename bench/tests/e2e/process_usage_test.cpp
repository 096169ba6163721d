#include "e2e/process_usage.hpp"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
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

TEST(ProcessUsage, RunTimeGainedBetweenSnapshots) {
    // tid 11 ended in between; tid 14 started; tid 13 was reused by a new
    // thread, whose count restarted below the old one's.
    const std::vector<ThreadRunTime> before{{10, 1'000}, {11, 5'000}, {12, 40'000}, {13, 90'000}};
    const std::vector<ThreadRunTime> after{{10, 1'500}, {12, 47'000}, {13, 300}, {14, 20}};
    EXPECT_EQ(run_time_between(before, after), 500u + 7'000u + 300u + 20u);
    EXPECT_EQ(run_time_between({}, after), 1'500u + 47'000u + 300u + 20u);
    EXPECT_EQ(run_time_between(before, {}), 0u);
}

std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(ProcessUsage, RunTimeFollowsTheCpuThisThreadBurns) {
    const auto before = read_thread_run_times(::getpid());
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].tid, ::getpid());
    // Spin until this thread has used 50 ms of CPU (bounded in wall time).
    const std::int64_t from = thread_cpu_ns();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread_cpu_ns() - from < 50'000'000 && std::chrono::steady_clock::now() < deadline) {
    }
    const std::int64_t burnt = thread_cpu_ns() - from;
    ASSERT_GE(burnt, 50'000'000);
    const auto after = read_thread_run_times(::getpid());
    ASSERT_EQ(after.size(), 1u);
    // The run time, not the time spent waiting for a CPU or the count of time
    // slices. The file may lag the running thread by up to a scheduler tick.
    const auto gained = static_cast<std::int64_t>(run_time_between(before, after));
    EXPECT_GE(gained, burnt - 12'000'000);
    EXPECT_LE(gained, burnt + 12'000'000);
    EXPECT_TRUE(read_thread_run_times(-1).empty());
}

TEST(ProcessUsage, MedianRatioPairsTheIntervals) {
    struct Case {
        const char* what;
        std::vector<double> a, b;
        std::optional<double> median;
    };
    const Case cases[] = {
        // Ratios 0.5, 2, 0.5: the median of the ratios, not the ratio of the
        // medians (3 / 5).
        {"paired by interval", {1, 10, 3}, {2, 5, 6}, 0.5},
        {"an interval where b used nothing is left out", {4, 9, 1}, {2, 0, 4}, 0.25},
        {"nearest rank for an even count", {1, 2, 3, 4}, {1, 1, 1, 1}, 2},
        {"b never used anything", {1, 2}, {0, 0}, std::nullopt},
        {"no intervals", {}, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(median_ratio(c.a, c.b), c.median) << c.what;
}

}  // namespace
}  // namespace tolvane::bench
