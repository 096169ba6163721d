/*
 * Lets the reporting loop write into a pipe and compares all it wrote with the expected lines. One
 * test runs it on a worker thread and changes shared atomic counts between its periods; the other
 * calls it directly with the stop signal already raised. In both, the write end is closed after
 * the loop has ended and before the pipe is read.
 */
#include "stats/report_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/clock.hpp"

namespace tolvane::stats {
namespace {

using namespace std::chrono_literals;

// Reads to end of file, which comes only when no write end is open, so p[1] must be closed first.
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

struct Counts {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> drops{0};
    std::atomic<std::uint64_t> ring_full{0};

    Reading read() const {
        return {.packets = packets, .drops = drops, .ring_full_frames = ring_full, .adaptive = {}};
    }
};

TEST(ReportLoop, PrintsPacketsSinceThePreviousLineAndTotals) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Counts counts;
    auto stop = StopSignal::create();
    ASSERT_TRUE(stop);
    std::thread worker([&] {
        report_loop(
            {.lines = Sinks::Lines::Text, .prefix = "[stat]", .metrics_file = {}, .out_fd = p[1]},
            **stop, [&] { return counts.read(); }, 200ms);
    });

    // Counts change halfway through each period.
    std::this_thread::sleep_for(100ms);
    // The line at 200 ms shows these 50, the one at 400 ms the next 20, and the stop at 500 ms
    // adds a line with 0.
    counts.packets += 50;
    std::this_thread::sleep_for(200ms);
    counts.packets += 20;
    counts.drops += 3;
    counts.ring_full += 7;
    std::this_thread::sleep_for(200ms);
    // A stop ends the worker at once, with a last line for the part of a
    // period since the previous one.
    const auto stopped = Clock::now();
    (*stop)->raise();
    worker.join();
    EXPECT_LT(Clock::now() - stopped, 100ms);
    ::close(p[1]);
    EXPECT_EQ(read_all(p[0]),
              "[stat] 50 pps  drops=0  ring_full_samples=0\n"
              "[stat] 20 pps  drops=3  ring_full_samples=7\n"
              "[stat] 0 pps  drops=3  ring_full_samples=7\n");
    ::close(p[0]);
}

TEST(ReportLoop, PrintsNothingWhenStoppedBeforeItStarts) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto stop = StopSignal::create();
    ASSERT_TRUE(stop);
    (*stop)->raise();
    // Runs on the test's own thread, so a loop that ignored the raised signal would hang here.
    report_loop(
        {.lines = Sinks::Lines::Text, .prefix = "[mc-stat]", .metrics_file = {}, .out_fd = p[1]},
        **stop, [] { return Reading{}; }, 10ms);
    ::close(p[1]);
    EXPECT_EQ(read_all(p[0]), "");
    ::close(p[0]);
}

}  // namespace
}  // namespace tolvane::stats
