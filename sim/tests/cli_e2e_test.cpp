// The simulator's command line: `help COMMAND`, and the option shapes it
// shares with the relay.
#include <gtest/gtest.h>

#include "sim_test_support.hpp"

namespace tolvane::sim::testing {
namespace {

// Runs each command both ways and compares the whole of standard output, so the two forms cannot
// drift apart.
TEST(SimCliE2e, HelpCommandPrintsWhatHelpOptionPrints) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{}, {"broadcast"}, {"mixer"}, {"raw"}}) {
        // The empty command stands for the program itself: plain `help` against plain `--help`.
        std::vector<std::string> help_args{"help"};
        help_args.insert(help_args.end(), command.begin(), command.end());
        std::vector<std::string> option_args = command;
        option_args.push_back("--help");
        auto by_command = Process::run(sim_binary(), help_args);
        auto by_option = Process::run(sim_binary(), option_args);
        EXPECT_EQ(by_command.status(), 0) << by_command.err();
        EXPECT_EQ(by_command.out(), by_option.out());
        // With a command the line must go on with its name, as in "Usage: tolvane-sim mixer". This
        // catches the case where both forms agree but print the general help.
        const std::string usage =
            "Usage: tolvane-sim" + (command.empty() ? "" : " " + command.front());
        EXPECT_NE(by_command.out().find(usage), std::string::npos) << by_command.out();
    }
}

// Each command line must end with status 2 and name its problem on standard error.
TEST(SimCliE2e, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        // Only a fragment of the message, enough to show which argument was refused, so the rest
        // can be reworded freely.
        const char* error;
    };
    const Case cases[] = {
        {{"help", "listen"}, "unknown command \"listen\""},
        {{"help", "mixer", "broadcast"}, "broadcast"},
        // One form of the group or the other, never both.
        {{"mixer", "--group", "239.0.0.1:5006", "--group-addr", "239.0.0.2"}, "excludes"},
        {{"mixer", "--group-port", "5007", "--group", "239.0.0.1:5006"}, "excludes"},
        {{"mixer", "--group-port", "0"}, "--group-port"},
    };
    for (const auto& c : cases) {
        auto p = Process::run(sim_binary(), c.args);
        EXPECT_EQ(p.status(), 2) << c.error << "\n" << p.err();
        EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
    }
}

}  // namespace
}  // namespace tolvane::sim::testing
