#include "sim/group_option.hpp"

#include <fmt/format.h>

namespace tolvane::sim {

std::string group_endpoint(std::string_view group, const std::optional<std::string>& addr,
                           std::optional<std::uint16_t> port) {
    if (!addr && !port)
        return std::string(group);
    // The default always has a port; a text without one keeps all of it as
    // the address and fails to parse later, with the composed text shown.
    const auto colon = group.rfind(':');
    const std::string_view group_addr = group.substr(0, colon);
    const std::string_view group_port =
        colon == std::string_view::npos ? std::string_view{} : group.substr(colon + 1);
    return fmt::format("{}:{}", addr ? std::string_view(*addr) : group_addr,
                       port ? std::to_string(*port) : std::string(group_port));
}

}  // namespace tolvane::sim
