#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace tolvane {
namespace {

using testing::Process;
using testing::relay_binary;

TEST(LoggingE2e, UnparsableDirectiveIsReportedAndSkipped) {
    Process p = Process::run(relay_binary(), {"--version"}, {{"TOLVANE_LOG", "info,a=b=c"}});
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.err(), "warning: invalid logging spec 'a=b=c', ignoring it\n");
    EXPECT_EQ(p.out(), "tolvane-relay 0.1.0\n");

    Process slashes = Process::run(relay_binary(), {"--version"}, {{"TOLVANE_LOG", "info/a/b"}});
    EXPECT_EQ(slashes.err(),
              "warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it\n");
}

TEST(LoggingE2e, DefaultAndEmptyFiltersWarnAboutNothing) {
    for (auto value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        Process p = Process::run(relay_binary(), {"-V"}, {{"TOLVANE_LOG", value}});
        EXPECT_EQ(p.status(), 0);
        EXPECT_EQ(p.err(), "");
    }
}

// A command that fails at start-up, before any socket is opened: the error
// report is the last thing on standard error and the status is 1.
TEST(LoggingE2e, FailedCommandPrintsTheErrorReport) {
    for (auto args : {std::vector<std::string>{"connect-multicast", "--control-server",
                                               "127.0.0.1:19997", "--group-addr", "239.0.0.256"},
                      std::vector<std::string>{"connect", "--server", "127.0.0.1:99999"}}) {
        Process p = Process::run(relay_binary(), args, {}, std::chrono::seconds(10));
        EXPECT_EQ(p.status(), 1) << args[0];
        EXPECT_EQ(p.out(), "");
        const std::string err = p.err();
        auto report = err.starts_with("Error: ") ? 0 : err.find("\nError: ");
        ASSERT_NE(report, std::string::npos) << err;
        EXPECT_EQ(err.find("[", report), std::string::npos) << "log line after the report";
        EXPECT_TRUE(err.ends_with("\n"));
    }
}

}  // namespace
}  // namespace tolvane
