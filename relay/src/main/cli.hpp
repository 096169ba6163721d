#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvane {

// `list-devices`
struct ListDevices {};

// `connect`
struct Connect {
    std::string server;
    std::optional<std::string> name;    // absent: derived at start-up
    std::optional<std::string> device;  // absent: the system default device
    std::uint32_t buffer_ms = 0;
    bool verbose = false;
};

// `connect-multicast`
struct ConnectMulticast {
    std::string control_server;
    std::string group_addr;  // checked by the command, not the parser
    std::uint16_t group_port = 0;
    std::optional<std::string> name;
    std::optional<std::string> device;
    std::uint32_t buffer_ms = 0;
    bool verbose = false;
};

using CliCommand = std::variant<ListDevices, Connect, ConnectMulticast>;

// The parsed command line: exactly one command.
struct Cli {
    CliCommand command;
};

}  // namespace tolvane
