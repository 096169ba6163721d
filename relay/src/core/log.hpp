#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvane::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Log targets of the program's modules.
inline constexpr std::string_view kMain = "tolvane_relay";
inline constexpr std::string_view kNet = "tolvane_relay::net";
inline constexpr std::string_view kControl = "tolvane_relay::control";
inline constexpr std::string_view kAudio = "tolvane_relay::audio";
// The ALSA output layer's own chatter (alsa-lib diagnostics, probing details).
inline constexpr std::string_view kAlsaLayer = "tolvane_alsa";

// Filter variable and style variable read at start-up.
inline constexpr const char* kFilterVar = "TOLVANE_LOG";
inline constexpr const char* kStyleVar = "TOLVANE_LOG_STYLE";
// "info,tolvane_alsa=error": installed into the environment when kFilterVar
// is absent.
std::string default_filter();

// "error", "WARN", "Off", ... in any letter case.
std::optional<Level> parse_level(std::string_view text);

struct Directive {
    std::optional<std::string> target;  // a target prefix; none: every target
    Level level;
};

struct Filter {
    // At most one directive per target prefix, in the order first given.
    std::vector<Directive> directives;
    // "/pattern": only messages in which the regular expression finds a match
    // pass. Compiled once; shared by copies.
    class Pattern;
    std::shared_ptr<const Pattern> pattern;
    // Parse problems, e.g. "invalid logging spec 'a=b=c'".
    std::vector<std::string> warnings;

    // The level of the longest directive prefix that `target` starts with.
    Level level_for(std::string_view target) const;
    // The most verbose level any directive names.
    Level max_level() const;
    bool message_passes(std::string_view message) const;
};

// Parses a filter value: comma-separated directives ("debug", "tolvane_relay",
// "tolvane_relay::net=warn"), optionally followed by "/pattern". A later
// directive for the same prefix replaces the earlier one; unparsable ones are
// skipped and described in `warnings`. No directive at all means errors only.
Filter parse_filter(std::string_view spec);

enum class Style { Auto, Always, Never };
// "always" and "never"; anything else, "auto" included, is Auto.
Style parse_style(std::string_view value);

// Formats one record: "[2025-03-01T10:15:42Z INFO  tolvane_relay::net] msg\n",
// continuation lines of a multi-line message indented by 4 spaces.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_seconds, bool styled);

// Filters records and writes each as one write(2) to its descriptor, so the
// lines of different threads never interleave. Write errors are ignored.
class Logger {
  public:
    Logger(Filter filter, bool styled, int fd);

    // From the values of the filter and style variables (absent filter: errors
    // only; absent style: auto, i.e. styled when `fd` is a terminal). Writes
    // "warning: {}, ignoring it" to `fd` for each unparsable directive.
    static Logger from_config(std::optional<std::string_view> filter,
                              std::optional<std::string_view> style, int fd);

    const Filter& filter() const { return filter_; }
    bool styled() const { return styled_; }
    bool enabled(Level level, std::string_view target) const;
    // Writes the record if `enabled` and the message passes the pattern.
    void log(Level level, std::string_view target, std::string_view message) const;

  private:
    Filter filter_;
    bool styled_;
    int fd_;
};

// Sets up the process-wide logger on standard error, once; later calls are
// ignored. Must run before any other thread logs.
void init(std::optional<std::string_view> filter, std::optional<std::string_view> style);
// Reads kFilterVar and kStyleVar from the environment and calls init().
void init_from_env();

// The process-wide logger's maximum level, published by init() so that a call
// above it costs one comparison and formats nothing.
extern std::atomic<std::uint8_t> g_max_level;

inline bool level_may_pass(Level level) {
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target);
// Writes one record through the process-wide logger.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!level_may_pass(level) || !enabled(level, target))
        return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Error, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Warn, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Info, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Debug, t, f, std::forward<Args>(a)...);
}
template <class... Args>
void trace(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
    log(Level::Trace, t, f, std::forward<Args>(a)...);
}

}  // namespace tolvane::log
