/*
 * Checks how a filter string becomes a Filter and how that Filter judges records. The string holds
 * comma-separated directives, optionally followed by "/" and a regular expression for the message
 * text. Bad input does not make parse_filter fail: it drops the bad part and leaves a text in
 * warnings, so the tests look at both the warnings and what still applies. level_for gives the
 * level in force for a target, message_passes applies the pattern, and max_level gives the most
 * verbose level among the directives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace tolvane::log {
namespace {

// One row of the table below: whether a record of this level and target is expected to be shown
// under the spec.
struct Case {
    std::string spec;
    Level level;
    std::string_view target;
    bool shown;
};

class FilterCase : public ::testing::TestWithParam<Case> {};

TEST_P(FilterCase, DecidesWhetherARecordIsShown) {
    const Case& c = GetParam();
    Filter f = parse_filter(c.spec);
    // front() is evaluated only when the expectation fails, and then the vector has an element.
    EXPECT_TRUE(f.warnings.empty()) << f.warnings.front();
    // Levels are ordered by verbosity, from Off and Error up to Trace. Under "debug", a Debug
    // record is shown because Debug <= Debug, while Trace is greater and stays hidden.
    EXPECT_EQ(c.level <= f.level_for(c.target), c.shown)
        << "spec '" << c.spec << "', target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterCase,
    ::testing::Values(
        // Default filter: the program's info, only errors of the ALSA layer.
        Case{default_filter(), Level::Info, kNet, true},
        Case{default_filter(), Level::Debug, kNet, false},
        Case{default_filter(), Level::Info, kAlsaLayer, false},
        Case{default_filter(), Level::Error, kAlsaLayer, true},
        // No directive at all: errors only.
        Case{"", Level::Error, kMain, true}, Case{"", Level::Warn, kMain, false},
        Case{" , ,", Level::Warn, kNet, false},
        // A bare level applies to every target, in any letter case.
        Case{"debug", Level::Debug, kAlsaLayer, true}, Case{"DeBuG", Level::Debug, kNet, true},
        Case{"debug", Level::Trace, kNet, false}, Case{"off", Level::Error, kMain, false},
        // A target prefix alone enables everything below it, and nothing else.
        Case{"tolvane_relay::net", Level::Trace, kNet, true},
        Case{"tolvane_relay::net", Level::Error, kMain, false},
        Case{"tolvane_relay::n", Level::Trace, kNet, true},
        Case{"tolvane_relay::net=", Level::Trace, kNet, true},
        // The longest matching prefix decides.
        Case{"info,tolvane_relay::net=debug", Level::Debug, kNet, true},
        Case{"info,tolvane_relay::net=debug", Level::Debug, kControl, false},
        Case{"tolvane_relay::net=trace,tolvane_relay=warn", Level::Info, kMain, false},
        Case{"tolvane_relay::net=trace,tolvane_relay=warn", Level::Trace, kNet, true},
        Case{"tolvane_relay::net=error,debug", Level::Warn, kNet, false},
        // A later directive for the same prefix replaces the earlier one.
        Case{"debug,warn", Level::Info, kNet, false},
        Case{"tolvane_relay=trace,tolvane_relay=error", Level::Warn, kMain, false},
        // Spaces around directives and levels are ignored.
        Case{" warn , tolvane_relay::net = trace ", Level::Trace, kNet, true}));

TEST(ParseFilter, ReportsAndSkipsUnparsableDirectives) {
    // A second "=" spoils the directive as a whole, so the warning quotes all of it and only info
    // is kept.
    Filter two_eq = parse_filter("info,a=b=c");
    EXPECT_EQ(two_eq.warnings, std::vector<std::string>{"invalid logging spec 'a=b=c'"});
    EXPECT_EQ(two_eq.level_for(kNet), Level::Info);
    EXPECT_EQ(two_eq.directives.size(), 1u);

    // Here only the level is unreadable, so the warning quotes just "loud". The directive is
    // dropped, which leaves the bare warn to decide for tolvane_relay.
    Filter bad_level = parse_filter("tolvane_relay=loud,warn");
    EXPECT_EQ(bad_level.warnings, std::vector<std::string>{"invalid logging spec 'loud'"});
    EXPECT_EQ(bad_level.level_for(kMain), Level::Warn);

    // A second "/" discards the whole string, the debug in front included, so only errors remain.
    Filter slashes = parse_filter("debug/a/b");
    EXPECT_EQ(slashes.warnings,
              std::vector<std::string>{"invalid logging spec 'debug/a/b' (too many '/'s)"});
    EXPECT_EQ(slashes.level_for(kNet), Level::Error);
    EXPECT_EQ(slashes.pattern, nullptr);

    // A pattern that does not compile costs only the pattern: debug still holds, and messages pass
    // as if none had been given.
    Filter bad_regex = parse_filter("debug/[");
    ASSERT_EQ(bad_regex.warnings.size(), 1u);
    EXPECT_TRUE(bad_regex.warnings[0].starts_with("invalid regex filter - "));
    EXPECT_EQ(bad_regex.level_for(kNet), Level::Debug);
    EXPECT_TRUE(bad_regex.message_passes("anything"));
}

TEST(ParseFilter, RefusesPatternsTooLongOrNestedTooDeep) {
    // nested(2) gives "((x))"; the result is 2 * depth + 1 characters long, so 101 levels stay far
    // below the length limit.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '(') + "x" + std::string(depth, ')');
    };
    // Hides the Case of the parameterised suite within this test.
    struct Case {
        std::string pattern;
        const char* refusal;  // nullptr: compiled
    };
    // The first row breaks both limits, with 50000 characters and 25000 levels, and must yield the
    // length warning alone. The rows after it sit on either side of each limit: 1001 and 1000
    // characters, 101 and 100 levels. "a(" around nested(100) makes 101 levels that do not begin
    // at the first character.
    const Case cases[] = {
        {std::string(25000, '(') + std::string(25000, ')'),
         "invalid regex filter - pattern longer than 1000 characters"},
        {std::string(1001, 'x'), "invalid regex filter - pattern longer than 1000 characters"},
        {std::string(1000, 'x'), nullptr},
        {nested(101), "invalid regex filter - groups nested deeper than 100 levels"},
        {"a(" + nested(100) + ")", "invalid regex filter - groups nested deeper than 100 levels"},
        {nested(100), nullptr},
        // Siblings do not add up; escaped and bracketed parentheses are literals.
        {[] {
             // Each group closes before the next one opens, so the depth stays at 1. A count of
             // opening parentheses alone would reach 150 and refuse the pattern.
             std::string s;
             for (int i = 0; i < 150; ++i)
                 s += "(x)";
             return s;
         }(),
         nullptr},
        {[] {
             std::string s;
             for (int i = 0; i < 150; ++i)
                 s += "\\(";
             return s;
         }(),
         nullptr},
        {[] {
             // Inside a bracket expression "(" opens no group. The pattern has 450 characters, so
             // the length limit does not interfere.
             std::string s;
             for (int i = 0; i < 150; ++i)
                 s += "[(]";
             return s;
         }(),
         nullptr},
    };
    for (const auto& c : cases) {
        Filter f = parse_filter("debug/" + c.pattern);
        // The directives stand either way.
        EXPECT_EQ(f.level_for(kNet), Level::Debug);
        if (c.refusal) {
            // A refused pattern can be 50000 characters long, so a failure prints only its
            // beginning.
            EXPECT_EQ(f.warnings, std::vector<std::string>{c.refusal}) << c.pattern.substr(0, 40);
            EXPECT_EQ(f.pattern, nullptr);
        } else {
            EXPECT_TRUE(f.warnings.empty()) << c.pattern.substr(0, 40) << ": " << f.warnings[0];
            EXPECT_NE(f.pattern, nullptr);
        }
    }
    // The deepest accepted pattern compiles and matches.
    Filter deep = parse_filter("info/" + nested(100));
    // The pattern is searched for anywhere in the message, and the groups add nothing to match, so
    // a single x is enough.
    EXPECT_TRUE(deep.message_passes("a x b"));
    EXPECT_FALSE(deep.message_passes("a y b"));
}

TEST(ParseFilter, ReportsDirectivesThatNameNoKnownTargetAndNoLevel) {
    Filter typo = parse_filter("dbug");
    EXPECT_EQ(typo.warnings, std::vector<std::string>{"unknown log filter directive 'dbug'"});
    // Skipped: errors only, as for an empty filter, instead of nothing at all.
    EXPECT_EQ(typo.level_for(kMain), Level::Error);

    // info and elsewhere=debug stay, the other two are dropped. "nosuch=" has nothing after its
    // "=", so it counts as a directive without a level and has to name a known target.
    Filter mixed = parse_filter("info,dbug,nosuch=,elsewhere=debug");
    EXPECT_EQ(mixed.warnings, (std::vector<std::string>{"unknown log filter directive 'dbug'",
                                                        "unknown log filter directive 'nosuch='"}));
    EXPECT_EQ(mixed.level_for(kNet), Level::Info);
    // A directive with a level stays, as before, whatever it names.
    EXPECT_EQ(mixed.level_for("elsewhere::x"), Level::Debug);

    // Known targets and their prefixes.
    for (std::string spec :
         {"tolvane", "tolvane_relay::net", "tolvane_alsa", "tolvane_relay::c="}) {
        Filter f = parse_filter(spec);
        EXPECT_TRUE(f.warnings.empty()) << spec << ": " << f.warnings[0];
        EXPECT_EQ(f.directives.size(), 1u) << spec;
    }
    // "tolvane" is also a prefix of the ALSA layer's target, and a prefix without a level means
    // trace.
    EXPECT_EQ(parse_filter("tolvane").level_for(kAlsaLayer), Level::Trace);
    // The directive must be a prefix of a known target, not the other way round: this one is
    // longer than tolvane_relay::net and matches none.
    EXPECT_FALSE(parse_filter("tolvane_relay::network").warnings.empty());

    // Another program's own targets.
    constexpr std::string_view kOther[] = {"other_tool"};
    // The second argument replaces the known targets: "other" is a prefix of other_tool, while
    // tolvane_relay is now unknown.
    EXPECT_TRUE(parse_filter("other", kOther).warnings.empty());
    EXPECT_FALSE(parse_filter("tolvane_relay", kOther).warnings.empty());
}

TEST(ParseFilter, PatternRestrictsMessages) {
    Filter f = parse_filter("info/seq(uence)? gap");
    EXPECT_EQ(f.level_for(kNet), Level::Info);
    EXPECT_TRUE(f.message_passes("sequence gap of 3"));
    EXPECT_TRUE(f.message_passes("big seq gap"));
    EXPECT_FALSE(f.message_passes("sequence reset"));
    EXPECT_TRUE(parse_filter("info").message_passes("sequence reset"));
}

TEST(ParseFilter, MaxLevelIsTheMostVerboseDirective) {
    EXPECT_EQ(parse_filter("").max_level(), Level::Error);
    EXPECT_EQ(parse_filter(default_filter()).max_level(), Level::Info);
    // One narrow directive raises the maximum for the whole filter, although targets outside net
    // stay at warn. The maximum is therefore an upper bound, and level_for still has to decide.
    EXPECT_EQ(parse_filter("warn,tolvane_relay::net=trace").max_level(), Level::Trace);
    EXPECT_EQ(parse_filter("off").max_level(), Level::Off);
    // A replaced directive no longer counts.
    EXPECT_EQ(parse_filter("trace,info").max_level(), Level::Info);
}

TEST(ParseStyle, OnlyAlwaysAndNeverAreSpecial) {
    EXPECT_EQ(parse_style("always"), Style::Always);
    EXPECT_EQ(parse_style("never"), Style::Never);
    EXPECT_EQ(parse_style("auto"), Style::Auto);
    EXPECT_EQ(parse_style("sometimes"), Style::Auto);
    EXPECT_EQ(parse_style(""), Style::Auto);
}

}  // namespace
}  // namespace tolvane::log
