#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::sim {

// The mixer's multicast group as "ADDR:PORT". `group` is the value of
// --group ADDR:PORT (or its default); --group-addr ADDR and --group-port PORT,
// the relay's shapes, each replace their half of it. The command line refuses
// --group beside either half, so only one form is ever given.
std::string group_endpoint(std::string_view group, const std::optional<std::string>& addr,
                           std::optional<std::uint16_t> port);

}  // namespace tolvane::sim
