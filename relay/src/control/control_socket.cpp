/*
 * Opens the relay's UDP control socket in two steps, bind then connect, with each failure wrapped
 * in a context naming its step; the farewell datagram's send result is deliberately discarded.
 */
#include "control/control_socket.hpp"

#include "control/encode_message.hpp"

namespace tolvane::control {

Result<UniqueFd> open_control_socket(const SocketAddress& control_server) {
    auto fd = udp_socket_bound_any();
    if (!fd)
        return fail(std::move(fd.error()).context("binding control socket"));
    if (auto st = connect_socket(fd->get(), control_server); !st)
        return fail(std::move(st.error()).context("connecting to control plane"));
    return fd;
}

void send_bye(int fd, std::string_view name) {
    (void)send_datagram(fd, encode_event(RelayBye{std::string(name)}));
}

}  // namespace tolvane::control
