/*
 * Checks that slash-separated scenario names parse and yield the right simulator arguments. A good
 * name goes through parse_scenario and then simulator_args, which also takes the stall time to use
 * when the name gives none; a malformed name must already fail in the parse.
 */
#include "e2e/send_scenario.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::bench {
namespace {

TEST(SendScenario, NamesGiveTheSimulatorOptions) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // with the stall placed at 7000 ms unless named
    };
    // The vectors are compared in order, and that order is not the name's: "burst1@250/loss2"
    // still puts the loss before the burst. --jitter-ms is passed even when it is 0, and a burst
    // without "@" repeats every 10000 ms.
    const Case cases[] = {
        {"steady", {"--jitter-ms", "0"}},
        {"jitter4", {"--jitter-ms", "4"}},
        {"ppm+200", {"--jitter-ms", "0", "--ppm", "200"}},
        {"ppm-200", {"--jitter-ms", "0", "--ppm", "-200"}},
        {"stall100", {"--jitter-ms", "0", "--stall-at-ms", "7000", "--stall-ms", "100"}},
        {"stall100@3000", {"--jitter-ms", "0", "--stall-at-ms", "3000", "--stall-ms", "100"}},
        {"loss1.5", {"--jitter-ms", "0", "--loss-percent", "1.5"}},
        {"jitter4/ppm-50/loss2", {"--jitter-ms", "4", "--ppm", "-50", "--loss-percent", "2"}},
        {"burst3", {"--jitter-ms", "0", "--burst-loss", "3", "--burst-every-ms", "10000"}},
        {"burst1@250/loss2",
         {"--jitter-ms", "0", "--loss-percent", "2", "--burst-loss", "1", "--burst-every-ms",
          "250"}},
    };
    for (const auto& c : cases) {
        auto s = parse_scenario(c.name);
        ASSERT_TRUE(s) << c.name << ": " << s.error().joined();
        EXPECT_EQ(s->name, c.name);
        EXPECT_EQ(simulator_args(*s, 7000), c.args) << c.name;
    }
}

TEST(SendScenario, RejectsWhatTheSimulatorWouldNotTake) {
    // A ppm value needs its sign, so "ppm200" fails although "ppm+200" parses; an empty part, as
    // in "steady/", fails the whole name.
    for (const char* bad :
         {"",        "calm",    "steady/",    "jitter",   "jitter101",      "ppm200",
          "ppm+",    "ppm+-5",  "ppm-100001", "stall",    "stall0",         "stall100@",
          "stall@5", "loss",    "loss101",    "loss-1",   "jitter4//ppm+1", "burst",
          "burst0",  "burst3@", "burst3@0",   "burst@100"})
        EXPECT_FALSE(parse_scenario(bad)) << '"' << bad << '"';
}

}  // namespace
}  // namespace tolvane::bench
