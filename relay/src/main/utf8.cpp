/*
 * Judges whether text is well-formed UTF-8 and trims Unicode whitespace from both its ends. Both
 * public functions step through the text with sequence_length, which alone decides what a
 * well-formed character is, and decode runs only on sequences it has accepted. Nothing is copied:
 * the trimmed result is a view into the caller's bytes and lives no longer than they do.
 */
#include "main/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace tolvane {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence starting at `i`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return 1;
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Keeps s[i + k] below in range when the text ends inside a character. The subtraction cannot
    // wrap as long as `i` is below s.size(), which both callers ensure.
    if (s.size() - i < len)
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(b))
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. F4 90 80 80 gives 0x110000,
    // past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

char32_t decode(std::string_view seq) {
    const auto b0 = static_cast<unsigned char>(seq[0]);
    if (seq.size() == 1)
        return b0;
    // Masks off the length marker: for three bytes 0xFF >> 4 leaves 0x0F, so E3 80 80 decodes to
    // 0x3000.
    char32_t cp = b0 & (0xFF >> (seq.size() + 1));
    for (std::size_t k = 1; k < seq.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = sequence_length(text, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = sequence_length(text, 0);
        if (len == 0 || !is_unicode_whitespace(decode(text.substr(0, len))))
            break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        std::string_view last = text.substr(start);
        // The sequence must fill `last` exactly. In 20 80 the stray 80 makes `last` two bytes but
        // the sequence one, so trimming stops there.
        if (sequence_length(last, 0) != last.size() || !is_unicode_whitespace(decode(last)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

}  // namespace tolvane
