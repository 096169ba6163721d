/*
 * Pins the wire formats by comparing encoder output with literal bytes and by parsing hand-written
 * datagrams, both good and malformed. Multi-byte numbers travel low byte first, in the headers as
 * well as in the samples. Encoders for audio write into a buffer the caller has sized and return
 * the number of bytes used. The last test covers the command-line form of a bus, whose code comes
 * from the same names as the bus codes tested before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/broadcast_wire.hpp"
#include "sim/bus_config.hpp"
#include "sim/mixer_wire.hpp"

namespace tolvane::sim::wire {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v)
        out.push_back(static_cast<std::byte>(b));
    return out;
}

// Goes by the view's length, so zero bytes inside the text are kept.
std::vector<std::byte> bytes(std::string_view s) {
    std::vector<std::byte> out;
    for (char c : s)
        out.push_back(static_cast<std::byte>(c));
    return out;
}

TEST(BroadcastWire, ServerMessagesByteForByte) {
    // After two leading bytes come 0x12345678, then 48000 (0xBB80) in four bytes, 2 in one byte
    // and 240 (0xF0) in two.
    EXPECT_EQ(
        encode_accept(0x12345678, 48000, 2, 240),
        bytes({0x02, 0x02, 0x78, 0x56, 0x34, 0x12, 0x80, 0xBB, 0x00, 0x00, 0x02, 0xF0, 0x00}));
    auto reject = encode_reject(5);
    EXPECT_EQ(std::vector<std::byte>(reject.begin(), reject.end()), bytes({0x03, 0x05}));
    auto pong = encode_pong();
    EXPECT_EQ(std::vector<std::byte>(pong.begin(), pong.end()), bytes({0x06}));
}

TEST(BroadcastWire, AudioCarriesSessionSequenceAndLittleEndianFrames) {
    const std::vector<std::int16_t> frames{1, -1, 32767, -32768};
    // Sized exactly: 9 header bytes plus 2 for each of the 4 samples make 17, and the encoder must
    // report the same number.
    std::vector<std::byte> out(kAudioHeaderBytes + 2 * frames.size());
    ASSERT_EQ(encode_audio(out, 0x12345678, 0x01020304, frames), out.size());
    EXPECT_EQ(out, bytes({0x04, 0x78, 0x56, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01,  //
                          0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}));
    // The largest packet still fits in what the relay reads.
    EXPECT_LE(kAudioHeaderBytes + 4 * kMaxAudioFrames, 2048u);
}

TEST(BroadcastWire, RegisterParsing) {
    // The third byte is the length of the name, and 0 is a valid length.
    auto empty_name = parse_register(bytes({0x01, 0x02, 0x00}));
    ASSERT_TRUE(empty_name);
    EXPECT_EQ(empty_name->version, 2);
    EXPECT_EQ(empty_name->name, "");

    auto named = parse_register(bytes(std::string("\x01\x02\x08studio-a", 11)));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, "studio-a");

    // Bytes after the name are ignored; the version is reported as sent.
    auto extra = parse_register(bytes(std::string("\x01\x07\x02okTRAILING", 13)));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->version, 7);
    EXPECT_EQ(extra->name, "ok");

    auto short_one = parse_register(bytes({0x01, 0x02}));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().joined(), "REGISTER of 2 bytes is too short");
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \x20 escape. That byte announces 32 characters, but only 3 follow.
    auto overrun =
        parse_register(bytes(std::string("\x01\x02\x20"
                                         "abc",
                                         6)));
    ASSERT_FALSE(overrun);
    EXPECT_EQ(overrun.error().joined(),
              "REGISTER name of 32 bytes runs past the end of the datagram");
}

TEST(BroadcastWire, HeartbeatAndByeCarryTheSession) {
    auto s = parse_session_message(bytes({0x05, 0x78, 0x56, 0x34, 0x12}));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, 0x12345678u);
    // One byte too few and one too many are both refused: the message is exactly a type byte and a
    // 4-byte session.
    EXPECT_FALSE(parse_session_message(bytes({0x07, 0x78, 0x56, 0x34})));
    EXPECT_FALSE(parse_session_message(bytes({0x07, 0x78, 0x56, 0x34, 0x12, 0x00})));
}

TEST(MixerWire, BusCodes) {
    EXPECT_EQ(bus_code_of("off"), 0);
    EXPECT_EQ(bus_code_of("monitor"), 2);
    EXPECT_EQ(bus_code_of("cue"), 3);
    // Matching is exact in case and spacing, and a name that does not match gets code 1 instead of
    // an error.
    for (const char* other : {"main", "Cue", "off ", "", "MONITOR"})
        EXPECT_EQ(bus_code_of(other), 1) << other;
}

TEST(MixerWire, McAudioByteForByte) {
    const std::vector<std::int16_t> frames{256, -2};
    std::vector<std::byte> out(kMcAudioHeaderBytes + 4);
    // 6 header bytes and two samples: 256 becomes 00 01 and -2 becomes FE FF.
    ASSERT_EQ(encode_mc_audio(out, 3, 0xA0B0C0D0, frames), 10u);
    EXPECT_EQ(out, bytes({0x08, 0x03, 0xD0, 0xC0, 0xB0, 0xA0, 0x00, 0x01, 0xFE, 0xFF}));
    EXPECT_LE(kMcAudioHeaderBytes + 4 * kMaxMcAudioFrames, 2048u);
}

TEST(BusConfig, NameSourceOption) {
    auto cue = parse_bus_option("cue=tone:440");
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->name, "cue");
    EXPECT_EQ(cue->code, 3);
    EXPECT_EQ(cue->source_spec, "tone:440");
    // Only the first '=' separates: a file name may hold one.
    auto wav = parse_bus_option("main=wav:a=b.wav");
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->code, 1);
    EXPECT_EQ(wav->source_spec, "wav:a=b.wav");
    // The separator must be there and neither side of it may be empty.
    for (const char* bad : {"cue", "=tone:440", "cue=", ""}) {
        auto r = parse_bus_option(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().joined().find("expected NAME=SOURCE"), std::string::npos);
    }
}

}  // namespace
}  // namespace tolvane::sim::wire
