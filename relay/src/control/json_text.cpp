/*
 * Appends JSON strings and numbers to the caller's buffer, leaving what it already holds in place,
 * so that a message can be built piece by piece.
 */
#include "control/json_text.hpp"

#include <charconv>
#include <cmath>

namespace tolvane::control {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Where char is signed, UTF-8 bytes are negative and would pass the c < 0x20 test below,
        // so the comparison uses the unsigned value.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    // High half first: 0x1f gives the digits 1 and f after the two zeros.
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_json_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room here.
    char buf[32];
    // Without a format, to_chars gives the shortest text that round-trips.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

}  // namespace tolvane::control
