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

// `--buffer-ms auto[:MIN-MAX]`: adaptive mode with a target the relay
// chooses within these bounds (ms).
struct AutoBuffer {
    double min_ms = 2.5;
    double max_ms = 200.0;
};

// What a receiving command prints once a second on standard output.
enum class StatsFormat : std::uint8_t {
    None,  // nothing
    Text,  // the "[stat]" / "[mc-stat]" line (-v or --stats text)
    Json,  // one JSON object per line (--stats json; wins over -v)
};

// `list-devices`
struct ListDevices {
    bool details = false;  // descriptions, formats, rates and channels too
};

// `connect`
struct Connect {
    std::string server = kDefaultServer;
    std::optional<std::string> name;             // absent: derived at start-up
    std::optional<std::string> device;           // absent: the system default device
    std::uint32_t buffer_ms = kDefaultBufferMs;  // with auto_buffer: its upper bound
    std::optional<AutoBuffer> auto_buffer;       // implies adaptive
    bool adaptive = false;  // hold the latency at buffer_ms: concealment, drift compensation
    bool verbose = false;
    bool wait_for_device = false;  // register only once the output device is there
    std::optional<StatsFormat> stats;
    std::optional<std::string> metrics_file;  // Prometheus text file, rewritten each second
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
    std::optional<AutoBuffer> auto_buffer;
    bool adaptive = false;
    bool verbose = false;
    bool wait_for_device = false;
    std::optional<StatsFormat> stats;
    std::optional<std::string> metrics_file;
};

// The statistics a command prints: --stats, else the text line with -v.
template <class Command>
StatsFormat stats_format(const Command& c) {
    return c.stats.value_or(c.verbose ? StatsFormat::Text : StatsFormat::None);
}

using CliCommand = std::variant<ListDevices, Connect, ConnectMulticast>;

// The parsed command line: exactly one command.
struct Cli {
    CliCommand command;
};

}  // namespace tolvane
