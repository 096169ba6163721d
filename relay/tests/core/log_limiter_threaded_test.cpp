#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/log_limiter.hpp"

namespace tolvane::log {
namespace {

std::uint64_t zero_ms() {
    return 0;
}

// Threads that flood one limiter within one window pass exactly the limit,
// and every other record is owed to the next window's summary.
TEST(RateLimiterThreaded, ConcurrentRecordsPassExactlyTheLimitAndLoseNoCount) {
    RateLimiter limiter(Level::Warn, kNet, "flood", zero_ms);
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<std::uint64_t> passed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            for (int i = 0; i < kEach; ++i)
                if (limiter.admit(500).pass)
                    passed.fetch_add(1, std::memory_order_relaxed);
        });
    go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(passed.load(), 10u);
    const auto next = limiter.admit(1500);
    EXPECT_TRUE(next.pass);
    EXPECT_EQ(next.suppressed_before, std::uint64_t{kThreads} * kEach - 10);
}

// Threads crossing window boundaries: what passes plus what is reported adds
// up to everything offered.
TEST(RateLimiterThreaded, CountsAddUpAcrossWindows) {
    static std::atomic<std::uint64_t> now{0};
    RateLimiter limiter(Level::Warn, kNet, "flood",
                        [] { return now.load(std::memory_order_relaxed); });
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<std::uint64_t> passed{0};
    std::atomic<std::uint64_t> reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // One thread moves the clock on; the others read it.
                if (t == 0 && i % 1000 == 0)
                    now.fetch_add(400, std::memory_order_relaxed);
                auto a = limiter.admit(now.load(std::memory_order_relaxed));
                if (a.pass)
                    passed.fetch_add(1, std::memory_order_relaxed);
                reported.fetch_add(a.suppressed_before, std::memory_order_relaxed);
            }
        });
    for (auto& t : threads)
        t.join();
    const auto last = limiter.admit(now.load() + 1000);
    EXPECT_EQ(passed.load() + reported.load() + last.suppressed_before,
              std::uint64_t{kThreads} * kEach);
    // The clock covers 8000 ms: at most 9 windows of 10 records.
    EXPECT_LE(passed.load(), 90u);
    EXPECT_GE(passed.load(), 10u);
}

}  // namespace
}  // namespace tolvane::log
