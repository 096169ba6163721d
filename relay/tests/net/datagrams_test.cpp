/*
 * Checks the datagram codec byte by byte, with no sockets: literal byte arrays go into the
 * parsers, and the encoders' output is compared with literals. Multi-byte fields are little-endian
 * throughout, and the first byte is the tag. A parser yields either a value or a PacketError, so
 * the tests assert which one it is before reading it where a table drives them. The session number
 * links the kinds of datagram: read from an ACCEPT, it is written into heartbeat and bye and
 * compared with the one in each AUDIO.
 */
#include "net/datagrams.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "net/udp_test_peer.hpp"

namespace tolvane::net {
namespace {

using testing::bytes;

// Pads `head` with 0xAB up to `n` bytes. The filler is not zero, so a parser that read past the
// fields it should use would pick up visibly wrong values.
std::vector<std::byte> filled(std::size_t n, std::initializer_list<int> head) {
    auto out = bytes(head);
    out.resize(n, std::byte{0xAB});
    return out;
}

TEST(EncodeRegister, CutsTheNameAt32Bytes) {
    const std::string forty(40, 'x');
    auto reg = encode_register(forty);
    // 3 bytes before the name plus 32 of its 40 bytes; byte 2 must hold the length after the cut,
    // not 40.
    ASSERT_EQ(reg.size(), 35u);
    EXPECT_EQ(reg[0], std::byte{0x01});
    EXPECT_EQ(reg[1], std::byte{0x02});
    EXPECT_EQ(reg[2], std::byte{32});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reg[3]), 32), forty.substr(0, 32));

    // An empty name is still a valid datagram: the length byte is 0 and nothing follows.
    EXPECT_EQ(encode_register(""), bytes({0x01, 0x02, 0x00}));
    EXPECT_EQ(encode_register("ab"), bytes({0x01, 0x02, 0x02, 'a', 'b'}));
}

TEST(EncodeRegister, CutsInsideAMultiByteCharacter) {
    // 31 ASCII bytes and a 2-byte character: only its first byte is sent.
    const std::string name = std::string(31, 'a') + "\xc3\xa9";
    auto reg = encode_register(name);
    ASSERT_EQ(reg.size(), 35u);
    // Index 34 is the last name byte: 3 bytes in front, then 31 times 'a' at 3 to 33. The limit
    // counts bytes, not characters.
    EXPECT_EQ(reg[34], std::byte{0xc3});
}

TEST(ParseAccept, ReadsFieldsAndIgnoresTrailingBytes) {
    // Exactly 13 bytes, the shortest ACCEPT that parses. 0x80 0xBB 0 0 reads as 0x0000BB80 =
    // 48000, and the closing 0x30 0x01 as 0x0130 = 304.
    auto v1 = bytes({0x02, 1, 0x78, 0x56, 0x34, 0x12, 0x80, 0xBB, 0, 0, 2, 0x30, 0x01});
    EXPECT_EQ(parse_accept(v1), (AcceptInfo{1, 0x12345678, 48000, 2, 0x130}));

    // 13 bytes of fields and 51 of filler, which must not change the result; 0xAC44 is 44100.
    auto v2 = filled(64, {0x02, 2, 1, 0, 0, 0, 0x44, 0xAC, 0, 0, 1, 0xF0, 0});
    EXPECT_EQ(parse_accept(v2), (AcceptInfo{2, 1, 44100, 1, 240}));

    // The widest format a device may be asked for: 384000 Hz, 32 channels.
    auto widest = bytes({0x02, 2, 1, 0, 0, 0, 0x00, 0xDC, 0x05, 0, 32, 0, 1});
    EXPECT_EQ(parse_accept(widest), (AcceptInfo{2, 1, 384000, 32, 256}));
}

TEST(PacketErrors, ChecksInOrderAndNamesVerbatim) {
    struct Case {
        const char* what;
        std::vector<std::byte> datagram;
        PacketError expected;
    };
    // The checks run length, version, format. Version 9 in 12 bytes is therefore Short, and the
    // 0xAB filler behind versions 0 and 3 would also be a bad rate and channel count, yet
    // BadVersion is reported. The accepted ranges are 1 to 384000 Hz and 1 to 32 channels, tested
    // one step outside each end.
    const std::vector<Case> accepts = {
        {"12 bytes, bad version too", filled(12, {0x02, 9}), PacketError::Short},
        {"version 0", filled(13, {0x02, 0}), PacketError::BadVersion},
        {"version 3", filled(13, {0x02, 3}), PacketError::BadVersion},
        {"tag only", bytes({0x02}), PacketError::Short},
        // Rate at bytes 6..9, channels at byte 10.
        {"rate 0", bytes({0x02, 2, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}), PacketError::BadFormat},
        {"rate 384001", bytes({0x02, 2, 1, 0, 0, 0, 0x01, 0xDC, 0x05, 0, 2, 0, 1}),
         PacketError::BadFormat},
        {"rate 2^32-1", bytes({0x02, 2, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 1}),
         PacketError::BadFormat},
        {"0 channels", bytes({0x02, 2, 1, 0, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 1}),
         PacketError::BadFormat},
        {"33 channels", bytes({0x02, 2, 1, 0, 0, 0, 0x80, 0xBB, 0, 0, 33, 0, 1}),
         PacketError::BadFormat},
        {"bad version wins over bad format", bytes({0x02, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         PacketError::BadVersion},
    };
    for (const auto& c : accepts) {
        auto r = parse_accept(c.datagram);
        // Stops the test on a parsed value, since error() may only be read when there is one.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expected) << c.what;
    }
    // A tag without its code byte is too short.
    EXPECT_EQ(parse_reject(bytes({0x03})).error(), PacketError::Short);

    // These names end up in log lines, so the exact spelling is part of what is checked.
    EXPECT_EQ(fmt::format("bad ACCEPT: {}", PacketError::Short), "bad ACCEPT: Short");
    EXPECT_EQ(fmt::format("bad ACCEPT: {}", PacketError::BadVersion), "bad ACCEPT: BadVersion");
    EXPECT_EQ(fmt::format("{}", PacketError::BadTag), "BadTag");
    EXPECT_EQ(fmt::format("{}", PacketError::BadSession), "BadSession");
    EXPECT_EQ(fmt::format("bad ACCEPT: {}", PacketError::BadFormat), "bad ACCEPT: BadFormat");
}

TEST(ParseReject, CodeAndReason) {
    // The code is byte 1; the 0xFF after it is ignored.
    EXPECT_EQ(parse_reject(bytes({0x03, 4, 0xFF})), 4);
    const std::vector<std::pair<int, std::string_view>> table = {
        {0, "unknown"},
        {1, "server at capacity"},
        {2, "protocol version mismatch"},
        {3, "server internal error"},
        {4, "sender name not in allow-list"},
        {5, "channel count does not match server config"},
        {6, "unknown"},
        {9, "unknown"},
        {255, "unknown"},
    };
    // Codes 1 to 5 have a text of their own; 0 and everything tried above 5 fall back to
    // "unknown".
    for (auto [code, text] : table)
        EXPECT_EQ(reject_reason(static_cast<std::uint8_t>(code)), text) << code;
}

TEST(ParseAudio, LengthsSessionAndFrames) {
    const std::uint32_t session = 0x12345678;
    // Nine bytes: tag, session 0x12345678, sequence 10.
    const auto header = bytes({0x04, 0x78, 0x56, 0x34, 0x12, 0x0A, 0, 0, 0});
    struct Case {
        std::size_t len;
        std::optional<std::size_t> frames;  // nullopt: Short
    };
    // The frame count is (len - 9) / 4 rounded down: 12 bytes leave 3, no whole frame; 2048 leave
    // 2039, which is 509 frames and 3 bytes over. A header alone is valid with 0 frames, and only
    // less than 9 bytes is Short.
    for (auto c : {Case{8, std::nullopt}, Case{9, 0}, Case{12, 0}, Case{13, 1}, Case{16, 1},
                   Case{17, 2}, Case{2048, 509}}) {
        auto d = header;
        // Shortens as well as extends: at 8 the last sequence byte is cut off.
        d.resize(c.len, std::byte{0});
        auto r = parse_audio(d, session);
        if (!c.frames) {
            ASSERT_FALSE(r) << c.len;
            EXPECT_EQ(r.error(), PacketError::Short);
        } else {
            ASSERT_TRUE(r) << c.len;
            EXPECT_EQ(r->sequence, 10u);
            EXPECT_EQ(r->frames.size(), *c.frames) << c.len;
        }
    }

    // Differs from `session` in the lowest byte only.
    auto foreign = bytes({0x04, 0x79, 0x56, 0x34, 0x12, 0, 0, 0, 0});
    EXPECT_EQ(parse_audio(foreign, session).error(), PacketError::BadSession);
    // Short wins over a wrong session.
    EXPECT_EQ(parse_audio(std::span(foreign).first(8), 0).error(), PacketError::Short);
}

TEST(ParseAudio, FramesAreLittleEndianSignedPairs) {
    // 20 bytes: 9 of header, two frames of 4, and 3 left over that must not become a frame. The
    // samples cover both ends of the 16-bit range, and a sign or byte-order slip would change
    // them.
    auto d =
        bytes({0x04, 1,    0,    0,    0, 0xFF, 0xFF, 0xFF, 0xFF,  // session 1, sequence 2^32-1
               0x00, 0x80, 0xFF, 0x7F,                             // -32768, 32767
               0x01, 0x00, 0xFE, 0xFF,                             // 1, -2
               0x99, 0x99, 0x99});                                 // 3 trailing bytes
    auto r = parse_audio(d, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sequence, 0xFFFFFFFFu);
    ASSERT_EQ(r->frames.size(), 2u);
    EXPECT_EQ(r->frames[0].left, -32768);
    EXPECT_EQ(r->frames[0].right, 32767);
    EXPECT_EQ(r->frames[1].left, 1);
    EXPECT_EQ(r->frames[1].right, -2);
}

TEST(HeartbeatAndBye, CarryTheSessionBytesAsReceived) {
    auto accept = bytes({0x02, 2, 0x78, 0x56, 0x34, 0x12, 0x80, 0xBB, 0, 0, 2, 0x30, 0x01});
    auto info = parse_accept(accept);
    ASSERT_TRUE(info);
    // The number makes a round trip through the host integer, so the four bytes must come out in
    // the order in which ACCEPT carried them.
    auto hb = encode_heartbeat(info->session);
    auto bye = encode_bye(info->session);
    EXPECT_EQ(std::vector<std::byte>(hb.begin(), hb.end()), bytes({0x05, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(std::vector<std::byte>(bye.begin(), bye.end()),
              bytes({0x07, 0x78, 0x56, 0x34, 0x12}));
    auto audio = bytes({0x04, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0});
    EXPECT_TRUE(parse_audio(audio, info->session));
}

}  // namespace
}  // namespace tolvane::net
