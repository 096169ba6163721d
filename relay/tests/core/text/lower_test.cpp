#include "core/text/lower.hpp"

#include <gtest/gtest.h>

namespace tolvane::text {
namespace {

TEST(UnicodeLower, MapsWholeUnicodeNotJustAscii) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"HDMI 0", "hdmi 0"},
        {"ÄÖÜ Æ Ø Å", "äöü æ ø å"},
        {"ĲĿŊ", "ĳŀŋ"},                       // stride-2 runs of Latin Extended-A
        {"ΑΒΓ ДЖЯ ԱԲ", "αβγ джя աբ"},         // Greek, Cyrillic, Armenian
        {"ＡＢＣ", "ａｂｃ"},                 // full-width forms
        {"𐐀𐐁", "𐐨𐐩"},                         // Deseret, outside the BMP
        {"\u0130stanbul", "i\u0307stanbul"},  // İ becomes two code points
        {"\u212A", "k"},                      // Kelvin sign
        {"ß ẞ", "ß ß"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, CapitalSigmaIsFinalOnlyAtTheEndOfAWord) {
    EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");
    EXPECT_EQ(unicode_lower("Σ"), "σ");        // no cased letter before it
    EXPECT_EQ(unicode_lower("ΑΣ'Α"), "ασ'α");  // apostrophe is skipped, a letter follows
    EXPECT_EQ(unicode_lower("ΑΣ."), "ας.");
}

// Cased characters that are not letters, or have no case mapping, still make
// the sigma before or after them final or not.
TEST(UnicodeLower, FinalSigmaSeesEveryCasedCharacter) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ⅫΣ", "ⅻς"},    // Roman numeral twelve
        {"ⒶΣ", "ⓐς"},    // circled A
        {"ªΣ", "ªς"},    // feminine ordinal: cased, no mapping
        {"🄰Σ", "🄰ς"},    // squared A: likewise
        {"Σº", "σº"},    // a cased character follows
        {"1Σ", "1σ"},    // a digit is not cased
        {"ΑΣ́", "ας́"},    // accent skipped
        {"ΑΣ́Α", "ασ́α"},  // then a letter
    };
    for (const auto& c : cases)
        EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(UnicodeLower, KeepsBytesThatAreNotUtf8) {
    const std::string in =
        "A\xff"
        "B\xc3"
        "C\xed\xa0\x80";  // stray, truncated, surrogate
    EXPECT_EQ(unicode_lower(in),
              "a\xff"
              "b\xc3"
              "c\xed\xa0\x80");
}

}  // namespace
}  // namespace tolvane::text
