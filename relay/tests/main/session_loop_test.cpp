#include "main/session_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

constexpr SessionLoopLines kLines{.prefix = "test ", .stale = "test stale"};

// Runs the loop over a script of attempt results; the shutdown flag is set
// after the attempt numbered `shutdown_after` (1-based; 0: before the loop).
struct Script {
    std::vector<Result<SessionOutcome>> results;
    int shutdown_after = -1;
};

struct Run {
    int attempts = 0;
    std::chrono::steady_clock::duration took{};
    Status status;
};

Run run(const Script& script) {
    auto stop = StopSignal::create().value();
    if (script.shutdown_after == 0)
        stop->raise();
    Run r;
    const auto start = std::chrono::steady_clock::now();
    r.status = run_session_loop(kLines, *stop, [&]() -> Result<SessionOutcome> {
        const auto& result = script.results.at(static_cast<std::size_t>(r.attempts));
        ++r.attempts;
        if (r.attempts == script.shutdown_after)
            stop->raise();
        return result;
    });
    r.took = std::chrono::steady_clock::now() - start;
    return r;
}

TEST(SessionLoop, StopsOnShutdownWithoutWaiting) {
    // Ctrl-C before the first attempt: no attempt at all.
    EXPECT_EQ(run({.results = {}, .shutdown_after = 0}).attempts, 0);
    // An attempt that ends in shutdown ends the loop.
    auto once = run({.results = {SessionOutcome::Shutdown}});
    EXPECT_EQ(once.attempts, 1);
    EXPECT_LT(once.took, 500ms);
    // Ctrl-C during a stale attempt: the back-off is not waited out.
    auto stale = run({.results = {SessionOutcome::Stale}, .shutdown_after = 1});
    EXPECT_EQ(stale.attempts, 1);
    EXPECT_LT(stale.took, 500ms);
    // A stop that cut an attempt's wait short is no failure: no retry.
    auto cut = run({.results = {std::unexpected(Error("stopped", kStopRequested))}});
    EXPECT_EQ(cut.attempts, 1);
    EXPECT_LT(cut.took, 500ms);
}

TEST(SessionLoop, RetriesAfterTheBackoff) {
    // A short failed attempt doubles the first back-off: the second attempt
    // comes 2 s later.
    auto r = run({.results = {std::unexpected(Error("boom")), SessionOutcome::Shutdown}});
    EXPECT_EQ(r.attempts, 2);
    EXPECT_GE(r.took, 2s);
    EXPECT_LT(r.took, 3500ms);
    EXPECT_TRUE(r.status);
}

TEST(SessionLoop, APermanentErrorEndsTheLoopAtOnceAndALostDeviceIsRetried) {
    auto permanent =
        run({.results = {std::unexpected(
                 Error("too big", kPermanentFailure).context("starting audio output"))}});
    EXPECT_EQ(permanent.attempts, 1);
    EXPECT_LT(permanent.took, 500ms);
    ASSERT_FALSE(permanent.status);
    EXPECT_EQ(permanent.status.error().joined(), "starting audio output: too big");

    auto lost = run({.results = {SessionOutcome::DeviceLost, SessionOutcome::Shutdown}});
    EXPECT_EQ(lost.attempts, 2);
    EXPECT_TRUE(lost.status);
}

}  // namespace
}  // namespace tolvane
