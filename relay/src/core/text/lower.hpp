#pragma once

#include <string>
#include <string_view>

namespace tolvane::text {

// The full Unicode lower-case mapping of UTF-8 text: multi-character
// mappings (U+0130 becomes "i" and U+0307) and the final-sigma rule included.
// Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view utf8);

}  // namespace tolvane::text
