#include "main/multicast_arguments.hpp"

#include <arpa/inet.h>

#include <string>

#include <fmt/format.h>

#include "core/resolve_until_stopped.hpp"

namespace tolvane {

Result<SocketAddress> resolve_control_server(std::string_view text, const StopSignal& stop) {
    auto address = resolve_until_stopped(text, stop);
    if (!address && is_stop_request(address.error()))
        return address;
    if (!address)
        return fail(
            std::move(address.error()).context(fmt::format("invalid control server: {}", text)));
    return address;
}

Result<in_addr> parse_group_address(std::string_view text) {
    // "255.255.255.255" is the longest dotted-decimal address.
    constexpr std::size_t kMaxLength = 15;
    in_addr group{};
    if (text.size() <= kMaxLength && inet_pton(AF_INET, std::string(text).c_str(), &group) == 1)
        return group;
    return fail(Error("invalid IPv4 address syntax")
                    .context(fmt::format("invalid group address: {}", text)));
}

}  // namespace tolvane
