#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "core/socket.hpp"

namespace tolvane {

// resolve_endpoint() that a stop request can cut short. A numeric address is
// parsed at once; a host name is looked up on a thread of its own, which is
// abandoned when `stop` is raised first (it finishes, or not, on its own), so
// a resolver that never answers cannot hold up the stop. Cut short, the error
// is "stop requested while resolving {text}" with code kStopRequested.
Result<SocketAddress> resolve_until_stopped(std::string_view text, const StopSignal& stop);

}  // namespace tolvane
