#pragma once

#include <string_view>

namespace tolvane::sim {

// Log target of every simulator message.
inline constexpr std::string_view kSim = "tolvane_sim";

}  // namespace tolvane::sim
