#pragma once

#include <string>
#include <variant>

namespace tolvane::control {

// Messages the relay sends to the mixer; each carries the relay name.
struct RegisterRelay {
    std::string name;
    friend bool operator==(const RegisterRelay&, const RegisterRelay&) = default;
};
struct RelayHeartbeat {
    std::string name;
    friend bool operator==(const RelayHeartbeat&, const RelayHeartbeat&) = default;
};
struct RelayBye {
    std::string name;
    friend bool operator==(const RelayBye&, const RelayBye&) = default;
};

using RelayControlEvent = std::variant<RegisterRelay, RelayHeartbeat, RelayBye>;

}  // namespace tolvane::control
