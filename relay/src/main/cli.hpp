#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvane {

// The one place each default of the command line lives; the parser shows
// and checks them like values given on the command line.
inline constexpr const char* kDefaultServer = "localhost:5005";
inline constexpr const char* kDefaultControlServer = "localhost:19997";
inline constexpr const char* kDefaultGroupAddr = "239.0.0.1";
inline constexpr std::uint16_t kDefaultGroupPort = 5006;
inline constexpr std::uint32_t kDefaultBufferMs = 10;

// `list-devices`
struct ListDevices {};

// `connect`
struct Connect {
    std::string server = kDefaultServer;
    std::optional<std::string> name;    // absent: derived at start-up
    std::optional<std::string> device;  // absent: the system default device
    std::uint32_t buffer_ms = kDefaultBufferMs;
    bool verbose = false;
};

// `connect-multicast`
struct ConnectMulticast {
    std::string control_server = kDefaultControlServer;
    std::string group_addr = kDefaultGroupAddr;  // checked by the command, not the parser
    std::uint16_t group_port = kDefaultGroupPort;
    std::optional<std::string> source;  // absent: audio from any sender
    std::optional<std::string> name;
    std::optional<std::string> device;
    std::uint32_t buffer_ms = kDefaultBufferMs;
    bool verbose = false;
};

using CliCommand = std::variant<ListDevices, Connect, ConnectMulticast>;

// The parsed command line: exactly one command.
struct Cli {
    CliCommand command;
};

}  // namespace tolvane
