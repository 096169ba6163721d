/*
 * Makes received bytes and JSON text printable on one log line. Each render overload takes one
 * character at a time from first_char, writes it or its escape, and drops it from the front of the
 * view; bytes that do not decode are dropped singly, so the loops always advance. The fmt
 * formatters for PeerText and JsonText call these overloads, which is also how to_string gets its
 * result.
 */
#include "core/text/peer_text.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "core/text/utf8.hpp"

namespace tolvane::text {

namespace {

bool must_escape(char32_t cp) {
    if (cp < 0x80)
        return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC:  // C1 controls; a terminal takes U+009B as an escape
        case UTF8PROC_CATEGORY_CF:  // invisible: bidirectional overrides, zero-width joiners
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

}  // namespace

fmt::appender render(PeerText text, fmt::appender out) {
    std::string_view left = text.bytes;
    for (std::size_t shown = 0; !left.empty(); ++shown) {
        if (shown == text.max_chars)
            return fmt::format_to(out, "…");
        const auto c = first_char(left);
        const std::size_t len = c ? c->length : 1;
        // The cast to unsigned char keeps bytes from 0x80 up from printing as negative numbers
        // where char is signed: 0xFF gives \xff.
        if (!c || c->code_point < 0x20 || c->code_point == 0x7F)
            out = fmt::format_to(out, "\\x{:02x}", static_cast<unsigned char>(left[0]));
        else if (c->code_point == '\\')
            out = fmt::format_to(out, "\\\\");
        else if (must_escape(c->code_point))
            out = fmt::format_to(out, "\\u{{{:04x}}}", static_cast<std::uint32_t>(c->code_point));
        else
            out = std::copy_n(left.data(), len, out);
        left.remove_prefix(len);
    }
    return out;
}

fmt::appender render(JsonText text, fmt::appender out) {
    std::string_view left = text.text;
    while (!left.empty()) {
        const auto c = first_char(left);
        const std::size_t len = c ? c->length : 1;
        // Quotes and backslashes are copied unchanged below, because they already belong to the
        // JSON syntax.
        if (!c) {
            out = fmt::format_to(out, "\\ufffd");
        } else if (c->code_point < 0x20 || c->code_point == 0x7F || must_escape(c->code_point)) {
            const auto cp = static_cast<std::uint32_t>(c->code_point);
            if (cp < 0x10000) {
                out = fmt::format_to(out, "\\u{:04x}", cp);
            } else {
                // For U+1D173, v is 0xD173: the upper bits give 0xD834 and the low ten 0xDD73.
                const std::uint32_t v = cp - 0x10000;
                out = fmt::format_to(out, "\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10),
                                     0xDC00 + (v & 0x3FF));
            }
        } else {
            out = std::copy_n(left.data(), len, out);
        }
        left.remove_prefix(len);
    }
    return out;
}

std::string to_string(PeerText text) {
    return fmt::format("{}", text);
}

}  // namespace tolvane::text
