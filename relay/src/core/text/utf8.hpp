#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvane::text {

// One character decoded from the start of some UTF-8.
struct DecodedChar {
    std::size_t length;  // in bytes, 1 to 4
    char32_t code_point;
};

// The character `text` starts with, or nullopt when it is empty or does not
// start with well-formed UTF-8 (overlong forms, surrogates, values past
// U+10FFFF and truncated sequences are refused). The one decoder every text
// function here reads with.
std::optional<DecodedChar> first_char(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `text` (valid UTF-8) without leading and trailing Unicode white space
// (U+0009 to U+000D, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tolvane::text
