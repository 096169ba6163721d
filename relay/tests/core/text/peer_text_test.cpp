#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/text/peer_text.hpp"

namespace tolvane::text {
namespace {

TEST(PeerText, EscapesWhatWouldBreakOrHideInALine) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"{\"op\":\"welcome\"}", "{\"op\":\"welcome\"}"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA7"},
        {"a\nb\r\tc\x1b[31m\x7f", "a\\x0ab\\x0d\\x09c\\x1b[31m\\x7f"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"back\\slash", "back\\\\slash"},
        // Not UTF-8: stray, lone continuation, truncated, overlong, surrogate, past U+10FFFF.
        {"\xff|\x80|\xC3|\xE2\x82", "\\xff|\\x80|\\xc3|\\xe2\\x82"},
        {"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80", "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        // A truncated sequence does not swallow the ASCII after it.
        {"\xE2\x82z", "\\xe2\\x82z"},
        // C1 control (CSI), line separator, right-to-left override.
        {"\xC2\x9B"
         "2J \xE2\x80\xA8 \xE2\x80\xAE",
         "\\u{009b}2J \\u{2028} \\u{202e}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_string(peer_text(c.in)), c.out) << c.in;
}

TEST(PeerText, CutsAfterTheLimitAndSaysSo) {
    const std::string eighty(80, 'x');
    EXPECT_EQ(to_string(peer_text(eighty)), eighty);
    EXPECT_EQ(to_string(peer_text(eighty + "y")), eighty + "…");
    EXPECT_EQ(to_string(peer_text(std::string(2048, 'z'))), std::string(80, 'z') + "…");

    // Characters, not bytes, count; an escaped byte is one.
    std::string accents;
    for (int i = 0; i < 81; ++i)
        accents += "\xC3\xA9";
    std::string first80;
    for (int i = 0; i < 80; ++i)
        first80 += "\xC3\xA9";
    EXPECT_EQ(to_string(peer_text(accents)), first80 + "…");
    EXPECT_EQ(to_string(peer_text(std::string(3, '\x01') + "abcd", 5)), "\\x01\\x01\\x01ab…");
    // A cut never splits a character.
    EXPECT_EQ(to_string(peer_text("ab\xE2\x82\xAC", 2)), "ab…");
    EXPECT_EQ(to_string(peer_text("ab\xE2\x82\xAC", 3)), "ab\xE2\x82\xAC");
}

TEST(PeerText, FormatsInPlaceFromBytes) {
    const std::vector<std::uint8_t> datagram{'o', 'k', 0x00, 0xff};
    EXPECT_EQ(fmt::format("from {}: [{}]", "127.0.0.1:9", peer_text(datagram)),
              "from 127.0.0.1:9: [ok\\x00\\xff]");
}

// The relay's own JSON rendering is shown whole and stays the same JSON:
// its escapes are not escaped again, and what would break or reorder the line
// becomes a JSON escape of the same character.
TEST(JsonText, KeepsTheJsonAndEscapesOnlyWhatBreaksTheLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string long_bus = "{\"bus\":\"" + std::string(300, 'x') + "\"}";
    const Case cases[] = {
        {R"({"op":"welcome","bus":"q\"t\\","delay_ms":0.0})",
         R"({"op":"welcome","bus":"q\"t\\","delay_ms":0.0})"},
        {"{\"bus\":\"caf\xC3\xA9 \xF0\x9F\x8E\xA7 /\"}",
         "{\"bus\":\"caf\xC3\xA9 \xF0\x9F\x8E\xA7 /\"}"},
        {long_bus, long_bus},
        // C1 control, line separator, right-to-left override, a format
        // character above U+FFFF (language tag), raw controls.
        {"{\"bus\":\"\xC2\x9B \xE2\x80\xA8 \xE2\x80\xAE \xF3\xA0\x80\x81 \x1b\x7f\"}",
         R"({"bus":"\u009b \u2028 \u202e \udb40\udc01 \u001b\u007f"})"},
        {"{\"bus\":\"\xff\xC3\"}", R"({"bus":"\ufffd\ufffd"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt::format("{}", json_text(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane::text
