/*
 * Checks how one typed line becomes a command and how chunks of input become lines.
 * parse_mixer_command gives either a variant holding the command or an error, whose joined text is
 * searched for a fragment. LineBuffer is fed with append and drained with next_line until that
 * returns false; take_rest then hands over the tail that has no newline.
 */
#include "sim/mixer_command.hpp"

#include <gtest/gtest.h>

namespace tolvane::sim {
namespace {

TEST(MixerCommand, DelayAndAssign) {
    auto d = parse_mixer_command("delay studio-a 120");
    ASSERT_TRUE(d);
    auto* delay = std::get_if<SetDelayCommand>(&*d);
    ASSERT_NE(delay, nullptr);
    EXPECT_EQ(delay->relay, "studio-a");
    EXPECT_EQ(delay->delay_ms, 120.0);

    // A name with spaces, fractions and negative delays, surrounding blanks.
    auto spaced = parse_mixer_command("  delay  studio a   -35.5 \r");
    ASSERT_TRUE(spaced);
    ASSERT_TRUE(std::holds_alternative<SetDelayCommand>(*spaced));
    // The value is the last word and the name is what lies between it and the verb, so the inner
    // blank survives while the outer ones go.
    EXPECT_EQ(std::get<SetDelayCommand>(*spaced).relay, "studio a");
    EXPECT_EQ(std::get<SetDelayCommand>(*spaced).delay_ms, -35.5);

    auto a = parse_mixer_command("assign studio-a cue");
    ASSERT_TRUE(a);
    ASSERT_TRUE(std::holds_alternative<AssignCommand>(*a));
    EXPECT_EQ(std::get<AssignCommand>(*a).relay, "studio-a");
    EXPECT_EQ(std::get<AssignCommand>(*a).bus, "cue");

    EXPECT_TRUE(std::holds_alternative<ListRelaysCommand>(*parse_mixer_command("relays")));
    // Blank input is a successful parse with its own alternative, not an error.
    EXPECT_TRUE(std::holds_alternative<EmptyLine>(*parse_mixer_command("")));
    EXPECT_TRUE(std::holds_alternative<EmptyLine>(*parse_mixer_command(" \t ")));
}

TEST(MixerCommand, MistakesAreDescribed) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Values must be finite and used up whole: "12ms" fails despite its leading number.
    const Case cases[] = {
        {"delay", "needs a relay name and a value"},
        {"delay studio-a", "needs a relay name and a value"},
        {"assign cue", "needs a relay name and a value"},
        {"delay studio-a soon", "\"soon\" is not a delay in milliseconds"},
        {"delay studio-a 12ms", "\"12ms\" is not a delay"},
        {"delay studio-a nan", "\"nan\" is not a delay"},
        {"delay studio-a inf", "\"inf\" is not a delay"},
        {"mute studio-a", "unknown command \"mute studio-a\" (delay NAME MS | assign NAME BUS"},
        {"relays now", "unknown command"},
    };
    for (const auto& c : cases) {
        auto r = parse_mixer_command(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_NE(r.error().joined().find(c.error), std::string::npos)
            << c.line << ": " << r.error().joined();
    }
}

TEST(LineBuffer, SplitsLinesAcrossReads) {
    LineBuffer b;
    std::string line;
    b.append("delay a 1");
    EXPECT_FALSE(b.next_line(line));
    // This completes "delay a 10", drops the \r with the newline and leaves "rel" waiting.
    b.append("0\r\nassign a cue\nrel");
    ASSERT_TRUE(b.next_line(line));
    EXPECT_EQ(line, "delay a 10");
    ASSERT_TRUE(b.next_line(line));
    EXPECT_EQ(line, "assign a cue");
    EXPECT_FALSE(b.next_line(line));
    b.append("ays");
    // Taking the tail also empties the buffer.
    EXPECT_EQ(b.take_rest(), "relays");
    EXPECT_EQ(b.take_rest(), "");
}

}  // namespace
}  // namespace tolvane::sim
