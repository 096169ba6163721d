/*
 * Turns address text from the command line into network addresses, or into errors that quote the
 * text. The group and source parsers share parse_ipv4 and put their own context over its syntax
 * error. The two check functions take values already parsed and add no context.
 */
#include "main/multicast_arguments.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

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

namespace {

Result<in_addr> parse_ipv4(std::string_view text) {
    // "255.255.255.255" is the longest dotted-decimal address.
    constexpr std::size_t kMaxLength = 15;
    in_addr address{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy;
    // the length test before it keeps that copy short.
    if (text.size() <= kMaxLength && inet_pton(AF_INET, std::string(text).c_str(), &address) == 1)
        return address;
    return fail("invalid IPv4 address syntax");
}

}  // namespace

Result<in_addr> parse_group_address(std::string_view text) {
    auto group = parse_ipv4(text);
    if (group && !IN_MULTICAST(ntohl(group->s_addr)))
        group = fail(fmt::format("{} is not a multicast address", text));
    if (!group)
        return fail(
            std::move(group.error()).context(fmt::format("invalid group address: {}", text)));
    return group;
}

Result<in_addr> parse_source_address(std::string_view text) {
    auto source = parse_ipv4(text);
    if (!source)
        return fail(
            std::move(source.error()).context(fmt::format("invalid source address: {}", text)));
    return source;
}

Status check_peer_address(const SocketAddress& address) {
    if (!address.is_ipv4())
        return fail("IPv6 addresses are not supported");
    return check_port(address.port());
}

Status check_port(std::uint16_t port) {
    if (port == 0)
        return fail("port 0 cannot be reached");
    return {};
}

}  // namespace tolvane
