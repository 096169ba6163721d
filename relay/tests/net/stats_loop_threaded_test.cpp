/*
 * Runs the periodic statistics printer with a pipe as its output and compares the whole text. In
 * the timed test a worker thread prints while the test changes the counters, then the stop signal
 * ends it and the pipe is read.
 */
#include "net/stats_loop.hpp"

#include "core/clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tolvane::net {
namespace {

using namespace std::chrono_literals;

// Reads to end of file, which a pipe reports only when its write end is closed. Callers close p[1]
// first, or this would block.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

TEST(StatsLoop, PrintsPacketsSinceThePreviousLineAndTotals) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    RxStats stats;
    auto stop = StopSignal::create();
    ASSERT_TRUE(stop);
    std::thread worker([&] { stats_loop("[stat]", **stop, stats, 200ms, p[1]); });

    // Counts change halfway through each period.
    std::this_thread::sleep_for(100ms);
    // Lines are due at 200 and 400 ms. Changing the counts at 100 and 300 ms and stopping at 500
    // leaves 100 ms of slack on either side.
    stats.packets += 50;
    std::this_thread::sleep_for(200ms);
    stats.packets += 20;
    stats.drops += 3;
    stats.ring_full_samples += 7;
    std::this_thread::sleep_for(200ms);
    // A stop ends the worker at once, with a last line for the part of a
    // period since the previous one.
    const auto stopped = Clock::now();
    (*stop)->raise();
    worker.join();
    EXPECT_LT(Clock::now() - stopped, 100ms);
    ::close(p[1]);
    // The pps figure is the plain difference since the previous line: 50 packets in a 200 ms
    // period print as 50, not 250. The other two are running totals.
    EXPECT_EQ(read_all(p[0]),
              "[stat] 50 pps  drops=0  ring_full_samples=0\n"
              "[stat] 20 pps  drops=3  ring_full_samples=7\n"
              "[stat] 0 pps  drops=3  ring_full_samples=7\n");
    ::close(p[0]);
}

TEST(StatsLoop, PrintsNothingWhenStoppedBeforeItStarts) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    RxStats stats;
    auto stop = StopSignal::create();
    ASSERT_TRUE(stop);
    (*stop)->raise();
    stats_loop("[mc-stat]", **stop, stats, 10ms, p[1]);
    ::close(p[1]);
    EXPECT_EQ(read_all(p[0]), "");
    ::close(p[0]);
}

TEST(StatsLoop, FormatsTheLine) {
    EXPECT_EQ(format_stats_line("[mc-stat]", 50, 1, 18446744073709551615u),
              "[mc-stat] 50 pps  drops=1  ring_full_samples=18446744073709551615");
}

}  // namespace
}  // namespace tolvane::net
