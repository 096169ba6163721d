/*
 * Pins the control plane's JSON text in both directions and the mapping from bus names to codes,
 * with no sockets or threads. Encoders are compared byte for byte, so field order, escapes and
 * number forms are all fixed. The decoder is tested with commands it must accept, with
 * descriptions it must give word for word, and with broken or random bytes that must give an error
 * and never an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "control/bus_code.hpp"
#include "control/decode_command.hpp"
#include "control/encode_message.hpp"

namespace tolvane::control {
namespace {

// The order matters beyond looks: FakeMixer::receive_op() finds a message by its opening bytes,
// `{"op":"` and the name, so another field in front would hide it.
TEST(EncodeEvent, WritesCompactObjectsWithOpFirst) {
    EXPECT_EQ(encode_event(RegisterRelay{"studio-a"}),
              R"({"op":"register_relay","name":"studio-a"})");
    EXPECT_EQ(encode_event(RelayHeartbeat{"studio-a"}),
              R"({"op":"relay_heartbeat","name":"studio-a"})");
    EXPECT_EQ(encode_event(RelayBye{"studio-a"}), R"({"op":"relay_bye","name":"studio-a"})");
}

TEST(EncodeEvent, EscapesOnlyQuotesBackslashesAndControls) {
    struct Case {
        std::string name;
        std::string json;
    };
    // Raw literals do not interpret \x escapes, so the UTF-8 bytes sit in an ordinary literal
    // between two raw ones. The control-character name gives its length, 5, because it begins with
    // a NUL that would otherwise end it. A slash and 0x7f go out as they are.
    const Case cases[] = {
        {"a\"b\nc\xC3\xA9", R"({"op":"register_relay","name":"a\"b\nc)"
                            "\xC3\xA9"
                            R"("})"},
        {"\\/", R"({"op":"register_relay","name":"\\/"})"},
        {"\b\t\n\f\r", R"({"op":"register_relay","name":"\b\t\n\f\r"})"},
        {std::string("\x00\x01\x1b\x1f\x7f", 5),
         "{\"op\":\"register_relay\",\"name\":\"\\u0000\\u0001\\u001b\\u001f\x7f\"}"},
        {"", R"({"op":"register_relay","name":""})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_event(RegisterRelay{c.name}), c.json) << c.json;
}

TEST(EncodeCommand, FieldOrderAndNumberForms) {
    EXPECT_EQ(encode_command(Welcome{"cue", 120.0}),
              R"({"op":"welcome","bus":"cue","delay_ms":120.0})");
    EXPECT_EQ(encode_command(SetSessionDelay{"studio-a", 35.5}),
              R"({"op":"set_session_delay","name":"studio-a","delay_ms":35.5})");
    EXPECT_EQ(encode_command(SetRelayAssignment{"studio-a", "monitor"}),
              R"({"op":"set_relay_assignment","name":"studio-a","feed":"monitor"})");
    EXPECT_EQ(encode_command(Pong{}), R"({"op":"pong"})");

    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a fraction, so 0 is written `0.0`, and negative zero keeps its sign. JSON
    // has no form for NaN or infinity, so they become null, which decode_command() refuses as a
    // delay: such a command does not survive the round trip.
    const Case numbers[] = {
        {0.5, "0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-10.0, "-10.0"},
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& n : numbers) {
        EXPECT_EQ(encode_command(Welcome{"x", n.value}),
                  std::string(R"({"op":"welcome","bus":"x","delay_ms":)") + n.text + "}");
    }
}

TEST(EncodeCommand, NumbersReadBackExactly) {
    // Values that lose bits when printed with too few digits, plus the smallest and largest
    // positive doubles. The comparison is exact, so the encoder has to write enough digits to
    // restore each one.
    for (double v : {1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, 35.5}) {
        const std::string text = encode_command(SetSessionDelay{"n", v});
        auto back = decode_command(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(std::get<SetSessionDelay>(*back).delay_ms, v) << text;
    }
}

TEST(DecodeCommand, AcceptsTheMixersCommands) {
    struct Case {
        std::string json;
        RelayControlCommand expected;
    };
    const Case cases[] = {
        {R"({"op":"pong"})", Pong{}},
        {R"({"op":"pong","seq":7})", Pong{}},
        {R"({"op":"pong","seq":7,"seq":8,"x":{"y":[1,{"z":null}]}})", Pong{}},
        {R"({"delay_ms":120,"bus":"cue","op":"welcome"})", Welcome{"cue", 120.0}},
        {R"({"op":"welcome","bus":"cue","delay_ms":120,"gain":3})", Welcome{"cue", 120.0}},
        {R"({"op":"welcome","bus":"","delay_ms":-10})", Welcome{"", -10.0}},
        {R"({"op":"welcome","bus":"cue","delay_ms":18446744073709551615})",
         Welcome{"cue", 18446744073709551615.0}},
        {R"({"op":"set_session_delay","name":"studio-a","delay_ms":35.5})",
         SetSessionDelay{"studio-a", 35.5}},
        {R"({"name":"other","op":"set_relay_assignment","feed":"monitor"})",
         SetRelayAssignment{"other", "monitor"}},
        {"{\"op\":\"pong\"}\n", Pong{}},
        {" \t\r\n{\"op\" : \"pong\"} \t\r\n", Pong{}},
        {R"({"op":"welcome","bus":"c\u00e9\"\n","delay_ms":0})", Welcome{"c\xC3\xA9\"\n", 0.0}},
    };
    for (const auto& c : cases) {
        auto got = decode_command(c.json);
        ASSERT_TRUE(got) << c.json << " -> " << got.error().joined();
        EXPECT_EQ(*got, c.expected) << c.json;
    }
}

TEST(DecodeCommand, RefusesWithTheDocumentedDescriptions) {
    // The names are listed in a fixed order and the whole text is compared, so adding a command or
    // reordering the list changes every `unknown variant` case.
    const std::string kVariants =
        ", expected one of `welcome`, `set_session_delay`, `set_relay_assignment`, `pong`";
    struct Case {
        std::string json;
        std::string error;
    };
    // Repeating a known key is an error even when both values agree, unlike a repeated unknown
    // key, which is ignored. The relay's own messages, such as `relay_bye`, are unknown here
    // because this decoder takes only the mixer's commands. The two cases with NUL bytes give
    // explicit lengths, 13 bytes of object plus what follows, so that the NUL counts as a trailing
    // character and does not end the input.
    const Case cases[] = {
        {R"({"op":"welcome","bus":"cue"})", "missing field `delay_ms`"},
        {R"({"op":"welcome","delay_ms":1})", "missing field `bus`"},
        {R"({"op":"set_session_delay","delay_ms":1})", "missing field `name`"},
        {R"({"op":"set_relay_assignment","name":"a"})", "missing field `feed`"},
        {R"({"bus":"cue","delay_ms":1})", "missing field `op`"},
        {R"({})", "missing field `op`"},
        {R"({"op":"welcome","bus":"cue","bus":"off","delay_ms":0})", "duplicate field `bus`"},
        {R"({"op":"set_session_delay","name":"a","delay_ms":1,"delay_ms":2})",
         "duplicate field `delay_ms`"},
        {R"({"op":"pong","op":"pong"})", "duplicate field `op`"},
        {R"({"op":"welcome","bus":"cue","delay_ms":1,"op":"welcome"})", "duplicate field `op`"},
        {R"({"op":"ping"})", "unknown variant `ping`" + kVariants},
        {R"({"op":"relay_bye","name":"x"})", "unknown variant `relay_bye`" + kVariants},
        {R"({"op":"register_relay","name":"x"})", "unknown variant `register_relay`" + kVariants},
        {R"({"op":"Pong"})", "unknown variant `Pong`" + kVariants},
        {R"({"op":"pong"}x)", "trailing characters"},
        {R"({"op":"pong"} {})", "trailing characters"},
        {std::string("{\"op\":\"pong\"}\0", 14), "trailing characters"},
        {std::string("{\"op\":\"pong\"} \0 x", 17), "trailing characters"},
        {R"({"op":"welcome","bus":"cue","delay_ms":null})",
         "invalid type: null, expected a number"},
        {R"({"op":"welcome","bus":"cue","delay_ms":"120"})",
         R"(invalid type: string "120", expected a number)"},
        {R"({"op":"welcome","bus":3,"delay_ms":1})",
         "invalid type: integer `3`, expected a string"},
        {R"({"op":"set_relay_assignment","name":"a","feed":["cue"]})",
         "invalid type: sequence, expected a string"},
        {R"({"op":true})", "invalid type: boolean `true`, expected a string"},
        {R"(["pong"])", "invalid type: sequence, expected a control command object"},
        {R"("pong")", R"(invalid type: string "pong", expected a control command object)"},
    };
    for (const auto& c : cases) {
        auto got = decode_command(c.json);
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().joined(), c.error) << c.json;
    }
}

TEST(DecodeCommand, SemanticErrorsComeBeforeTrailingBytes) {
    // Two errors at once, an unknown op and a stray `x`. The op has to win, so the text after the
    // object may be checked only once the object's content has been accepted.
    auto got = decode_command(R"({"op":"ping"}x)");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("unknown variant `ping`"));
}

TEST(DecodeCommand, SyntaxErrorsUseTheReadersWords) {
    // Covers cut-off input, bad escapes, a byte order mark, broken UTF-8, a number beyond the
    // range of double and a leading NUL. The long runs of brackets must end in an ordinary error,
    // so nesting depth must not be able to exhaust the stack.
    const std::string inputs[] = {
        "",
        "{",
        R"({"op":"pong")",
        R"({"op":"po)",
        R"({"op":"\q"})",
        R"({"op" "pong"})",
        "\xEF\xBB\xBF{\"op\":\"pong\"}",
        "{\"op\":\"p\xFF\"}",
        "{\"op\":\"p\xC3\"}",
        std::string(2048, '['),
        std::string(100000, '{'),
        "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}x{",
        R"({"op":"welcome","bus":"cue","delay_ms":1e})",
        R"({"op":"welcome","bus":"cue","delay_ms":1e999})",
        std::string("\0{\"op\":\"pong\"}", 14),
        "not json",
    };
    for (const auto& in : inputs) {
        auto got = decode_command(in);
        // Shortened because some inputs are 100000 bytes long and would flood the failure message.
        ASSERT_FALSE(got) << in.substr(0, 40);
        EXPECT_FALSE(got.error().message().empty());
        // Exception texts of the JSON library begin with this prefix, so finding it would mean
        // that its wording had leaked into the error.
        EXPECT_FALSE(got.error().message().starts_with("[json.exception")) << got.error().message();
    }
}

TEST(DecodeCommand, DeepNestingInsideAnIgnoredKeyStillDecodes) {
    // Skipping an ignored value has to cope with 10000 levels, so it cannot spend much call stack
    // on each one.
    const std::string json =
        R"({"op":"pong","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    auto got = decode_command(json);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(*got, RelayControlCommand(Pong{}));
}

TEST(DecodeCommand, NeverThrowsOnArbitraryBytes) {
    // A fixed pseudo-random sequence of byte strings drawn from JSON-ish tokens.
    const char* tokens[] = {"{",
                            "}",
                            "[",
                            "]",
                            ":",
                            ",",
                            "\"op\"",
                            "\"pong\"",
                            "\"welcome\"",
                            "\"bus\"",
                            "\"delay_ms\"",
                            "1e308",
                            "-0",
                            "null",
                            "true",
                            "\"\\u",
                            "\xC3",
                            "\xFF",
                            "\\",
                            " ",
                            "\"",
                            "0.5e-400",
                            "12345678901234567890"};
    // A fixed start makes every run build the same strings, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (int i = 0; i < 5000; ++i) {
        std::string in;
        // Zero to eleven tokens; the first string gets 12345 % 12 = 9.
        const int n = static_cast<int>(state % 12);
        for (int t = 0; t < n; ++t) {
            // Unsigned arithmetic wraps at 2^32 by definition. The index drops the lowest eight
            // bits, since the low bits of such a generator repeat after short cycles.
            state = state * 1664525u + 1013904223u;
            in += tokens[(state >> 8) % std::size(tokens)];
        }
        // Steps once more outside the inner loop. Without it a length of 0 would leave the state
        // unchanged, and every later string would be empty as well.
        state = state * 1664525u + 1013904223u;
        // The result is discarded because a random string may be valid or not; what counts is that
        // no exception gets out.
        EXPECT_NO_THROW((void)decode_command(in)) << in;
    }
}

TEST(BusCode, MapsNamesExactly) {
    EXPECT_EQ(bus_code("off"), 0);
    EXPECT_EQ(bus_code("monitor"), 2);
    EXPECT_EQ(bus_code("cue"), 3);
    // Anything but the three exact names gives 1, `main` included. Case and surrounding whitespace
    // are not forgiven, so `off ` with a trailing space is 1 and not 0.
    for (const char* other : {"main", "Cue", "off ", "", "Monitor", "cue\n"})
        EXPECT_EQ(bus_code(other), 1) << other;
}

}  // namespace
}  // namespace tolvane::control
