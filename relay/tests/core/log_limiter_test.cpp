#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_limiter.hpp"
#include "core/text/peer_text.hpp"
#include "core/unique_fd.hpp"
#include "support/allocation_counter.hpp"

namespace tolvane::log {
namespace {

std::uint64_t g_now_ms = 0;
std::uint64_t fake_now() {
    return g_now_ms;
}

// A logger whose every record arrives as one packet; the message part only.
class Captured {
  public:
    explicit Captured(std::string_view filter = "info") {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        writer_.reset(fds[0]);
        reader_.reset(fds[1]);
        logger_.emplace(parse_filter(filter), false, writer_.get());
    }
    const Logger& logger() const { return *logger_; }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        char buf[4096];
        while (true) {
            ssize_t n = ::recv(reader_.get(), buf, sizeof buf, 0);
            if (n <= 0)
                return out;
            std::string line(buf, static_cast<std::size_t>(n));
            out.push_back(line.substr(line.find("] ") + 2, line.size() - line.find("] ") - 3));
        }
    }

  private:
    UniqueFd writer_;
    UniqueFd reader_;
    std::optional<Logger> logger_;
};

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back("bad datagram " + std::to_string(i));
    return out;
}

TEST(RateLimiter, TenPerSecondThenOneSummaryWithTheNextRecord) {
    g_now_ms = 5000;
    Captured out;
    RateLimiter limiter(Level::Warn, kControl, "bad datagram", fake_now);

    for (int i = 1; i <= 15; ++i)
        limiter.log_to(out.logger(), "bad datagram {}", i);
    g_now_ms = 5999;  // still the first window
    limiter.log_to(out.logger(), "bad datagram {}", 16);
    EXPECT_EQ(out.messages(), numbered(1, 10));

    g_now_ms = 6000;  // the window has passed: summary, then the record
    for (int i = 17; i <= 28; ++i)
        limiter.log_to(out.logger(), "bad datagram {}", i);
    std::vector<std::string> expected{"bad datagram: 6 more suppressed"};
    for (const auto& m : numbered(17, 26))
        expected.push_back(m);
    EXPECT_EQ(out.messages(), expected);

    // A quiet window owes nothing but the two suppressed just now.
    g_now_ms = 60000;
    limiter.log_to(out.logger(), "bad datagram {}", 29);
    g_now_ms = 61000;
    limiter.log_to(out.logger(), "bad datagram {}", 30);
    EXPECT_EQ(out.messages(), (std::vector<std::string>{"bad datagram: 2 more suppressed",
                                                        "bad datagram 29", "bad datagram 30"}));
}

TEST(RateLimiter, WindowStartsWithItsFirstRecord) {
    RateLimiter limiter(Level::Warn, kNet, "x", fake_now,
                        RateLimit{.per_window = 2, .window_ms = 100});
    EXPECT_TRUE(limiter.admit(1000).pass);
    EXPECT_TRUE(limiter.admit(1099).pass);
    EXPECT_FALSE(limiter.admit(1099).pass);
    // 1100 opens a window that holds until 1199 (not 1200, the fixed grid).
    auto opened = limiter.admit(1150);
    EXPECT_TRUE(opened.pass);
    EXPECT_EQ(opened.suppressed_before, 1u);
    EXPECT_TRUE(limiter.admit(1249).pass);
    EXPECT_FALSE(limiter.admit(1249).pass);
    // A clock that steps back opens a new window rather than muting for good.
    EXPECT_TRUE(limiter.admit(10).pass);
}

// A thread that read the clock just before another opened the window counts
// in that window, not in a new one; a clock set back by a whole window
// starts afresh.
TEST(RateLimiter, AStaleClockReadingCountsInTheCurrentWindow) {
    RateLimiter limiter(Level::Warn, kNet, "stale", [] { return std::uint64_t{0}; });
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(limiter.admit(5000).pass);
    EXPECT_FALSE(limiter.admit(4990).pass);
    EXPECT_FALSE(limiter.admit(5500).pass);
    EXPECT_TRUE(limiter.admit(3000).pass);
}

TEST(RateLimiter, FlushReportsPendingSuppressionsOnce) {
    g_now_ms = 0;
    Captured out;
    RateLimiter limiter(Level::Warn, kControl, "bad datagram", fake_now,
                        RateLimit{.per_window = 1, .window_ms = 1000});
    limiter.flush_to(out.logger());
    limiter.log_to(out.logger(), "first");
    limiter.log_to(out.logger(), "second");
    limiter.log_to(out.logger(), "third");
    limiter.flush_to(out.logger());
    limiter.flush_to(out.logger());
    EXPECT_EQ(out.messages(),
              (std::vector<std::string>{"first", "bad datagram: 2 more suppressed"}));
    // Nothing owed any more when the next window opens.
    g_now_ms = 1000;
    limiter.log_to(out.logger(), "fourth");
    EXPECT_EQ(out.messages(), std::vector<std::string>{"fourth"});
}

TEST(RateLimiter, DisabledLevelNeitherWritesNorUsesTheLimit) {
    g_now_ms = 0;
    Captured errors_only("error");
    RateLimiter limiter(Level::Warn, kNet, "w", fake_now, RateLimit{.per_window = 1});
    for (int i = 0; i < 5; ++i)
        limiter.log_to(errors_only.logger(), "hidden {}", i);
    EXPECT_TRUE(errors_only.messages().empty());

    Captured shown("warn");
    limiter.log_to(shown.logger(), "shown");
    EXPECT_EQ(shown.messages(), std::vector<std::string>{"shown"});
}

// The process-wide logger of this binary is never initialised (errors only):
// a warning through it formats nothing and counts nothing.
TEST(RateLimiter, ProcessWideLoggerAppliesItsLevel) {
    g_now_ms = 0;
    RateLimiter limiter(Level::Warn, kNet, "w", fake_now, RateLimit{.per_window = 1});
    limiter.log("hidden");
    limiter.log("hidden");
    limiter.flush();
    EXPECT_TRUE(limiter.admit(0).pass);
}

TEST(RateLimiter, SuppressedRecordAllocatesNothing) {
    g_now_ms = 0;
    Captured out;
    RateLimiter limiter(Level::Warn, kControl, "bad", fake_now, RateLimit{.per_window = 1});
    const std::string bytes(2048, '\x01');
    limiter.log_to(out.logger(), "bad from {}: {}", 7, text::peer_text(bytes));

    const std::uint64_t before = testing::allocation_count();
    for (int i = 0; i < 100; ++i)
        limiter.log_to(out.logger(), "bad from {}: {}", i, text::peer_text(bytes));
    EXPECT_EQ(testing::allocation_count(), before);
    EXPECT_EQ(out.messages().size(), 1u);
}

}  // namespace
}  // namespace tolvane::log
