#pragma once

#include <string>
#include <string_view>

namespace tolvane::sim {

// A name received from the network, fit for one log line: control
// characters are shown as '?'.
std::string printable(std::string_view text);

}  // namespace tolvane::sim
