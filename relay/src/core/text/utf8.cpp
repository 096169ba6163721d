/*
 * Decodes, checks and trims UTF-8 with utf8proc. first_char decodes the character at the front of
 * a view, and the other functions advance by the length it returns. Trimming removes whole
 * characters, stops at bytes that do not decode, and returns a view into the caller's text.
 */
#include "core/text/utf8.hpp"

#include <utf8proc.h>

namespace tolvane::text {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Unicode's White_Space property, listed: utf8proc has no such property, and
// its space separators (Zs) leave out the controls among them.
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<DecodedChar> first_char(std::string_view text) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                         static_cast<utf8proc_ssize_t>(text.size()), &cp);
    // Zero means empty input and a negative value invalid bytes; both give nullopt, so the loops
    // here test for empty first.
    if (n <= 0)
        return std::nullopt;
    return DecodedChar{static_cast<std::size_t>(n), static_cast<char32_t>(cp)};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto c = first_char(text);
        if (!c)
            return false;
        text.remove_prefix(c->length);
    }
    return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        auto c = first_char(text);
        if (!c || !is_unicode_whitespace(c->code_point))
            break;
        text.remove_prefix(c->length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        const std::string_view last = text.substr(start);
        auto c = first_char(last);
        // The length check refuses stray continuation bytes: a space followed by 0x80 decodes to
        // length 1 of 2 and stays, while U+3000 decodes to all three of its bytes and is removed.
        if (!c || c->length != last.size() || !is_unicode_whitespace(c->code_point))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

}  // namespace tolvane::text
