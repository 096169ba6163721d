/*
 * Lower-cases UTF-8 text one code point at a time. decode() turns the bytes into code points,
 * unicode_lower() maps each one by the sigma rule, the multi-character table or the runs, and
 * encode() writes the result back as UTF-8. A byte that is not valid UTF-8 travels through marked
 * with kRawByte, above the Unicode range, and comes out unchanged.
 */
#include "audio/unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvane::audio {

namespace {

// Code points first..last, every `stride`-th one, lower-case to cp + delta.
struct LowerRun {
    char32_t first;
    char32_t last;
    int stride;
    int delta;
};
struct MultiLower {
    char32_t cp;
    char32_t lower[2];
};
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "audio/unicode_lower_tables.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
// A byte that is not part of valid UTF-8, kept as it is.
constexpr char32_t kRawByte = 0x80000000;

// The table must be sorted by `first` without overlaps: the search finds the first range starting
// after `cp`, so only the one before it can hold `cp`.
bool in_ranges(std::span<const CodeRange> table, char32_t cp) {
    auto it = std::upper_bound(table.begin(), table.end(), cp,
                               [](char32_t c, const CodeRange& r) { return c < r.first; });
    return it != table.begin() && cp <= std::prev(it)->last;
}

char32_t lower_single(char32_t cp) {
    std::span<const LowerRun> runs(kLowerRuns);
    auto it = std::upper_bound(runs.begin(), runs.end(), cp,
                               [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (it == runs.begin())
        return cp;
    const LowerRun& r = *std::prev(it);
    // A run can cover alternating capitals and small letters: with first 0x100, stride 2 and delta
    // 1, 0x102 becomes 0x103, while 0x101 is off the stride and stays.
    if (cp > r.last || (cp - r.first) % static_cast<char32_t>(r.stride) != 0)
        return cp;
    return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // Length 0 marks a byte that cannot start a sequence: a continuation byte, or 0xF8 and
        // above.
        std::size_t len = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x6  ? 2
                          : (b0 >> 4) == 0xE  ? 3
                          : (b0 >> 3) == 0x1E ? 4
                                              : 0;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        // The length is checked before the loop, so a sequence cut off by the end of the text is
        // never read past it.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            ok = (b & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
        ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            // Only the first byte is given up; decoding resumes at the next one, so valid text
            // right after a broken sequence survives.
            out.push_back(kRawByte | b0);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

void encode(char32_t cp, std::string& out) {
    // This test must come first: a marked byte is a large number and would otherwise be written as
    // a four-byte sequence.
    if (cp & kRawByte) {
        out += static_cast<char>(cp & 0xFF);
    } else if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool cased(char32_t cp) {
    return !(cp & kRawByte) && in_ranges(kCased, cp);
}
bool case_ignorable(char32_t cp) {
    return !(cp & kRawByte) && in_ranges(kCaseIgnorable, cp);
}

// A capital sigma ends a word when a cased letter comes before it and none
// after it, case-ignorable characters (apostrophes, accents) skipped.
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
    // Looks at the original code points, not the lowered output. In "ΟΣ" the sigma is final;
    // alone, or before another letter, it is not.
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
        // Handled ahead of the tables, because the result depends on the neighbours and not on the
        // code point alone.
        if (cp == kCapitalSigma) {
            encode(is_final_sigma(cps, i) ? kFinalSigma : kSmallSigma, out);
            continue;
        }
        auto multi = std::find_if(std::begin(kMultiLower), std::end(kMultiLower),
                                  [cp](const MultiLower& m) { return m.cp == cp; });
        if (multi != std::end(kMultiLower)) {
            for (char32_t c : multi->lower)
                encode(c, out);
            continue;
        }
        encode(cp & kRawByte ? cp : lower_single(cp), out);
    }
    return out;
}

}  // namespace tolvane::audio
