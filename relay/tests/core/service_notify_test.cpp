/*
 * Runs the notification calls against a fake manager socket and checks the exact text of each
 * datagram, the quiet return when there is no manager to reach, and the ping interval worked out
 * from the watchdog variables. The calls find their destination through NOTIFY_SOCKET, so a test
 * sets the environment with a scope guard first and calls afterwards. The environment belongs to
 * the whole process, so the guards undo their changes before the next case or test runs.
 */
#include "core/service_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/fake_notify_socket.hpp"

namespace tolvane::service_notify {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifySocket;

// Sets an environment variable (nullopt: removes it) for one scope, then
// restores the value it had.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before apply() runs, because changing the environment may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void apply(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Held as a bare pointer, so the name must outlive the guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ServiceNotify, EachCallSendsItsAssignmentToTheManagersSocket) {
    FakeNotifySocket manager;
    ScopedEnv socket("NOTIFY_SOCKET", manager.path());
    ASSERT_TRUE(active());

    struct Case {
        std::function<void()> call;
        std::string expected;
    };
    // Each line-break character turns into one space, so the \r\n in the status row leaves two
    // spaces before the x.
    const Case cases[] = {
        {ready, "READY=1"},
        {[] { status("playing 48000 Hz from studio-mixer"); },
         "STATUS=playing 48000 Hz from studio-mixer"},
        {[] { status("waiting for output device 'usb'"); },
         "STATUS=waiting for output device 'usb'"},
        // A line break would start a second assignment (here a false READY).
        {[] { status("bad\nREADY=1\r\nx"); }, "STATUS=bad READY=1  x"},
        {[] { status(""); }, "STATUS="},
        {watchdog, "WATCHDOG=1"},
        {stopping, "STOPPING=1"},
    };
    for (const auto& c : cases) {
        c.call();
        EXPECT_EQ(manager.receive(2s), c.expected);
    }
    EXPECT_EQ(manager.receive(50ms), std::nullopt) << "one datagram per call";
}

TEST(ServiceNotify, WithoutAManagerOrWithItGoneCallsReturnQuietly) {
    FakeNotifySocket manager;
    {
        ScopedEnv socket("NOTIFY_SOCKET", std::nullopt);
        EXPECT_FALSE(active());
        ready();
        status("x");
        watchdog();
        stopping();
    }
    // A manager that went away: sending fails, the caller carries on.
    {
        // active() is still true here: it reflects that the variable is set, not that something
        // listens at the path.
        ScopedEnv socket("NOTIFY_SOCKET", manager.path() + ".gone");
        EXPECT_TRUE(active());
        ready();
        watchdog();
    }
    EXPECT_EQ(manager.receive(50ms), std::nullopt);
}

TEST(ServiceNotify, WatchdogIntervalIsHalfTheManagersTimeoutForThisProcessOnly) {
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::optional<std::string> usec;
        std::optional<std::string> pid;
        std::optional<std::chrono::microseconds> expected;
    };
    // The result is half the timeout in whole microseconds: 10000000 gives 5 s, and 3 gives 1
    // because the remainder is dropped.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"10000000", std::nullopt, 5s},
        {"10000000", self, 5s},
        {"3", std::nullopt, 1us},
        // Pings meant for another process (a parent that exec'd us is not us).
        {"10000000", std::to_string(::getpid() + 1), std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"ten", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both variables are set or removed for every row, so values inherited from the test run's
        // own environment cannot change a result.
        ScopedEnv usec("WATCHDOG_USEC", c.usec);
        ScopedEnv pid("WATCHDOG_PID", c.pid);
        EXPECT_EQ(watchdog_interval(), c.expected) << "WATCHDOG_USEC=" << c.usec.value_or("(unset)")
                                                   << " WATCHDOG_PID=" << c.pid.value_or("(unset)");
    }
}

}  // namespace
}  // namespace tolvane::service_notify
