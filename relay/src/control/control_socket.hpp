#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/socket.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::control {

// An IPv4 UDP socket bound to 0.0.0.0 port 0 and connected to the mixer, so
// only the mixer's datagrams arrive. Errors: "binding control socket" or
// "connecting to control plane" over the system error (an IPv6 mixer address
// always fails to connect).
Result<UniqueFd> open_control_socket(const SocketAddress& control_server);

// Sends "relay_bye" once; a failure is ignored, the session ends anyway.
void send_bye(int fd, std::string_view name);

}  // namespace tolvane::control
