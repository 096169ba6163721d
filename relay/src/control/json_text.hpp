#pragma once

#include <string>
#include <string_view>

namespace tolvane::control {

// Appends `s` as a JSON string: \" and \\ escaped, the five short control
// escapes (\b \t \n \f \r), other bytes below 0x20 as \u00xx in lower case;
// everything else, "/" and UTF-8 sequences included, byte for byte.
void append_json_string(std::string& out, std::string_view s);

// Appends the shortest decimal text that reads back to `v`, always with a
// fraction or an exponent ("120.0", "0.5", "1e+21"); NaN and infinities as null.
void append_json_number(std::string& out, double v);

}  // namespace tolvane::control
