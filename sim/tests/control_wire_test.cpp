/*
 * Checks both directions of the JSON control messages between relays and the mixer. Relay events
 * are parsed into an operation and a name, or into an error whose joined text says what was wrong.
 * Mixer messages are encoded to strings and compared byte for byte, so field order and spacing are
 * part of what is fixed here. Bytes that are not UTF-8 are treated differently on the two sides:
 * refused when parsing, replaced when encoding.
 */
#include "sim/control_wire.hpp"

#include <gtest/gtest.h>

namespace tolvane::sim::wire {
namespace {

TEST(ControlWire, RelayEvents) {
    struct Case {
        const char* text;
        RelayOp op;
        const char* name;
    };
    const Case cases[] = {
        {R"({"op":"register_relay","name":"studio-a"})", RelayOp::Register, "studio-a"},
        {R"({"op":"relay_heartbeat","name":"studio-a"})", RelayOp::Heartbeat, "studio-a"},
        {R"({"op":"relay_bye","name":"studio-a"})", RelayOp::Bye, "studio-a"},
        {R"( {"name":"b","op":"relay_bye","extra":[1,2]} )", RelayOp::Bye, "b"},
        {R"({"op":"register_relay","name":"q\"uote\nline é"})", RelayOp::Register,
         "q\"uote\nline é"},
    };
    // The cases also show that member order, surrounding blanks and unknown members do not matter,
    // and that escapes in the name are decoded.
    for (const auto& c : cases) {
        auto e = parse_relay_event(c.text);
        ASSERT_TRUE(e) << c.text << ": " << e.error().joined();
        EXPECT_EQ(e->op, c.op) << c.text;
        EXPECT_EQ(e->name, c.name) << c.text;
    }
}

TEST(ControlWire, BadMessagesAreDescribed) {
    struct Case {
        std::string text;
        const char* error;
    };
    // A double ends near 1.8e308, so 1e400 is valid JSON syntax but has no value. It must be
    // reported even in members the parser has no use for, however deeply nested.
    const Case cases[] = {
        {"", "not JSON"},
        {"hello", "not JSON"},
        {"1e400", "number overflow"},
        {R"({"op":"relay_bye","name":"x","n":-1e400})", "number overflow"},
        {R"({"op":"register_relay","name":"x","deep":[[[1e999]]]})", "number overflow"},
        {R"({"op":"relay_bye","name":"x"} trailing)", "not JSON"},
        {std::string("{\"op\":\"relay_bye\",\"name\":\"\xff\"}"), "not JSON"},
        {R"(["register_relay","x"])", "not a JSON object"},
        {R"({"name":"x"})", "no \"op\" string"},
        {R"({"op":7,"name":"x"})", "no \"op\" string"},
        {R"({"op":"welcome","bus":"cue","delay_ms":1})", "unknown op \"welcome\""},
        {R"({"op":"register_relay"})", "register_relay without a \"name\" string"},
        {R"({"op":"relay_heartbeat","name":null})", "relay_heartbeat without a \"name\" string"},
    };
    for (const auto& c : cases) {
        auto e = parse_relay_event(c.text);
        // Has to stop the test, since the error may be read only when there is no event.
        ASSERT_FALSE(e) << c.text;
        EXPECT_NE(e.error().joined().find(c.error), std::string::npos)
            << c.text << ": " << e.error().joined();
    }
}

TEST(ControlWire, MixerMessagesAreCompactWithOpFirst) {
    // The delay is a floating-point number, so a whole 120 is written as 120.0.
    EXPECT_EQ(encode_welcome("cue", 120), R"({"op":"welcome","bus":"cue","delay_ms":120.0})");
    EXPECT_EQ(encode_pong(), R"({"op":"pong"})");
    EXPECT_EQ(encode_set_session_delay("studio-a", 35.5),
              R"({"op":"set_session_delay","name":"studio-a","delay_ms":35.5})");
    EXPECT_EQ(encode_set_relay_assignment("studio-a", "monitor"),
              R"({"op":"set_relay_assignment","name":"studio-a","feed":"monitor"})");
    EXPECT_EQ(encode_set_relay_assignment("a\"b\n", "cue"),
              R"({"op":"set_relay_assignment","name":"a\"b\n","feed":"cue"})");
}

TEST(ControlWire, InvalidUtf8NameIsReplacedNotThrown) {
    // The byte FF never occurs in UTF-8. It must come out as U+FFFD, which is EF BF BD, and the
    // call must not throw.
    const std::string text = encode_set_session_delay("bad\xff", 1);
    EXPECT_NE(text.find("\"name\":\"bad\xEF\xBF\xBD\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tolvane::sim::wire
