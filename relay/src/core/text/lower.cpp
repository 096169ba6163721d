#include "core/text/lower.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/text/utf8.hpp"

namespace tolvane::text {

namespace {

// utf8proc maps single code points (the simple mapping). The full mapping
// differs from it in one unconditional case, U+0130, and in the context rule
// for the capital sigma; both are applied here.
constexpr char32_t kDottedCapitalI = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
// A byte that is not part of valid UTF-8, kept as it is.
constexpr char32_t kRawByte = 0x80000000;

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto c = first_char(s);
        out.push_back(c ? c->code_point : kRawByte | static_cast<unsigned char>(s[0]));
        s.remove_prefix(c ? c->length : 1);
    }
    return out;
}

void encode(char32_t cp, std::string& out) {
    if (cp & kRawByte) {
        out += static_cast<char>(cp & 0xFF);
        return;
    }
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Unicode's Cased property, from what utf8proc exposes: the letter
// categories, anything else with a case mapping (Roman numerals, circled
// letters), and the few other letters and symbols that are cased without a
// mapping (ordinal indicators, squared capitals), which utf8proc cannot tell
// from their neighbours.
bool cased(char32_t cp) {
    if (cp & kRawByte)
        return false;
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kCasedWithoutMapping[] = {{0x00AA, 0x00AA},
                                                     {0x00BA, 0x00BA},
                                                     {0x1F130, 0x1F149},
                                                     {0x1F150, 0x1F169},
                                                     {0x1F170, 0x1F189}};
    const auto c = static_cast<utf8proc_int32_t>(cp);
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c ||
                   std::any_of(std::begin(kCasedWithoutMapping), std::end(kCasedWithoutMapping),
                               [cp](Range r) { return cp >= r.first && cp <= r.last; });
    }
}

// Unicode's Case_Ignorable property: marks, format characters, modifiers, and
// the punctuation that may sit inside a word (Word_Break MidLetter, MidNumLet
// and Single_Quote), which utf8proc does not expose.
bool case_ignorable(char32_t cp) {
    if (cp & kRawByte)
        return false;
    static constexpr char32_t kInsideWord[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                               0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                               0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return std::find(std::begin(kInsideWord), std::end(kInsideWord), cp) !=
                   std::end(kInsideWord);
    }
}

// A capital sigma ends a word when a cased letter comes before it and none
// after it, case-ignorable characters (apostrophes, accents) skipped.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
    std::size_t j = at;
    while (j > 0 && case_ignorable(cps[j - 1]))
        --j;
    if (j == 0 || !cased(cps[j - 1]))
        return false;
    std::size_t k = at + 1;
    while (k < cps.size() && case_ignorable(cps[k]))
        ++k;
    return k == cps.size() || !cased(cps[k]);
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
    const std::vector<char32_t> cps = decode(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == kCapitalSigma) {
            encode(is_final_sigma(cps, i) ? kFinalSigma : kSmallSigma, out);
        } else if (cp == kDottedCapitalI) {
            encode('i', out);
            encode(kCombiningDotAbove, out);
        } else if (cp & kRawByte) {
            encode(cp, out);
        } else {
            encode(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))), out);
        }
    }
    return out;
}

}  // namespace tolvane::text
