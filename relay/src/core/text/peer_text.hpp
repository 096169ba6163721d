#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolvane::text {

inline constexpr std::size_t kPeerTextChars = 80;

// Bytes received from a peer, to be shown in a log line. Formatting it
// (`{}`) writes at most `max_chars` characters of the bytes and then "…" if
// any are left; valid UTF-8 is kept; a byte that is not part of valid UTF-8
// and an ASCII control character are written as \xNN (lower-case hex); other
// characters that would break the line or reorder the text (C1 controls, line
// and paragraph separators, format characters such as bidirectional
// overrides) as \u{NNNN}; a backslash as \\. Each character or escaped byte
// counts as one. It holds a view: format it while the bytes live.
struct PeerText {
    std::string_view bytes;
    std::size_t max_chars = kPeerTextChars;
};

inline PeerText peer_text(std::string_view bytes, std::size_t max_chars = kPeerTextChars) {
    return {bytes, max_chars};
}
inline PeerText peer_text(std::span<const std::uint8_t> bytes,
                          std::size_t max_chars = kPeerTextChars) {
    return {{reinterpret_cast<const char*>(bytes.data()), bytes.size()}, max_chars};
}

// Writes the rendering of `text` to `out`.
fmt::appender render(PeerText text, fmt::appender out);
std::string to_string(PeerText text);

// A JSON text of the relay's own rendering of a message a peer sent, to be
// shown whole in a log line and still read as that JSON. Formatting it writes
// the text as it is, but each character that would break the line or reorder
// it (controls, line and paragraph separators, format characters such as
// bidirectional overrides) as its JSON escape \uNNNN (a surrogate pair above
// U+FFFF), which reads back to the same character; a byte that is not part of
// valid UTF-8 as \ufffd. It holds a view: format it while the text lives.
struct JsonText {
    std::string_view text;
};

inline JsonText json_text(std::string_view text) {
    return {text};
}

fmt::appender render(JsonText text, fmt::appender out);

}  // namespace tolvane::text

template <>
struct fmt::formatter<tolvane::text::JsonText> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    auto format(const tolvane::text::JsonText& text, format_context& ctx) const {
        return tolvane::text::render(text, ctx.out());
    }
};

template <>
struct fmt::formatter<tolvane::text::PeerText> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    auto format(const tolvane::text::PeerText& text, format_context& ctx) const {
        return tolvane::text::render(text, ctx.out());
    }
};
