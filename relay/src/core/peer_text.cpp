/*
 * Renders text for a log line, one character at a time, into fmt's output iterator. Both render
 * overloads walk the bytes with utf8proc_iterate, step over a single byte when decoding fails, and
 * share must_escape for the non-ASCII characters to be escaped. They differ in the result:
 * PeerText gets a display form with a length cap, JsonText gets JSON escapes and no cap.
 */
#include "core/peer_text.hpp"

#include <utf8proc.h>

namespace tolvane::log {

namespace {

bool must_escape(utf8proc_int32_t cp) {
    // ASCII controls are not handled here: both callers test for them before they call.
    if (cp < 0x80)
        return false;
    switch (utf8proc_category(cp)) {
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
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.bytes.data());
    std::size_t left = text.bytes.size();
    for (std::size_t shown = 0; left > 0; ++shown) {
        // Tested only while bytes are left, so text of exactly max_chars characters gets no
        // ellipsis.
        if (shown == text.max_chars)
            return fmt::format_to(out, "…");
        utf8proc_int32_t cp = -1;
        // Strict: overlong forms, surrogates and truncated sequences fail.
        const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
        const auto len = n > 0 ? static_cast<std::size_t>(n) : 1;
        // A failed decode and an ASCII control both cover one byte, so p[0] is all there is to
        // show: 0x0A becomes \x0a.
        if (n <= 0 || cp < 0x20 || cp == 0x7F)
            out = fmt::format_to(out, "\\x{:02x}", p[0]);
        else if (cp == '\\')
            out = fmt::format_to(out, "\\\\");
        else if (must_escape(cp))
            out = fmt::format_to(out, "\\u{{{:04x}}}", cp);
        else
            out = std::copy(p, p + len, out);
        p += len;
        left -= len;
    }
    return out;
}

fmt::appender render(JsonText text, fmt::appender out) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.text.data());
    std::size_t left = text.text.size();
    while (left > 0) {
        utf8proc_int32_t cp = -1;
        const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
        const auto len = n > 0 ? static_cast<std::size_t>(n) : 1;
        if (n <= 0) {
            out = fmt::format_to(out, "\\ufffd");
        } else if (cp < 0x20 || cp == 0x7F || must_escape(cp)) {
            if (cp < 0x10000) {
                out = fmt::format_to(out, "\\u{:04x}", cp);
            } else {
                const auto v = cp - 0x10000;
                out = fmt::format_to(out, "\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10),
                                     0xDC00 + (v & 0x3FF));
            }
        } else {
            out = std::copy(p, p + len, out);
        }
        p += len;
        left -= len;
    }
    return out;
}

std::string to_string(PeerText text) {
    return fmt::format("{}", text);
}

}  // namespace tolvane::log
