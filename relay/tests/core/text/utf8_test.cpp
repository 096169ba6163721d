/*
 * Checks UTF-8 validation and the trimming of Unicode white space. Most non-ASCII input is written
 * as byte escapes, which allows sequences that no valid source text could contain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/utf8.hpp"

namespace tolvane::text {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
    // The explicit length of 10 keeps the text after the NUL, where a plain literal would stop. F4
    // 8F BF BF is U+10FFFF, the highest code point.
    for (std::string s :
         std::vector<std::string>{"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xA7",
                                  "\xF4\x8F\xBF\xBF", std::string("nul\0inside", 10)})
        EXPECT_TRUE(is_valid_utf8(s)) << s;
}

TEST(Utf8, RejectsMalformedText) {
    for (std::string s : std::vector<std::string>{
             "\xff",              // never a UTF-8 byte
             "\x80",              // lone continuation
             "\xC3",              // truncated
             "\xE2\x82",          // truncated
             "\xC0\xAF",          // overlong '/'
             "\xE0\x80\xAF",      // overlong
             "\xED\xA0\x80",      // surrogate U+D800
             "\xF4\x90\x80\x80",  // above U+10FFFF
             "ok\xC3(",           // bad continuation
         })
        EXPECT_FALSE(is_valid_utf8(s)) << s;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_whitespace(" \t\n\v\f\r a b \r\n"), "a b");
    // U+0085 and U+00A0 lead, U+1680 and U+200A trail: trimming has to step over whole characters
    // of two and three bytes.
    EXPECT_EQ(trim_unicode_whitespace("\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x8A"), "x");
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80"), "x");
    // Text made only of white space trims to nothing.
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x80\xE2\x80\xA8"), "");
    // Zero-width space (U+200B) and é are not white space.
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx\xC3\xA9"), "\xE2\x80\x8Bx\xC3\xA9");
}

}  // namespace
}  // namespace tolvane::text
