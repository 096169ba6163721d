#pragma once

#include <atomic>
#include <cstdint>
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
// Installed into the environment when kFilterVar is absent.
std::string default_filter();

struct Directive {
    std::optional<std::string> target;  // none: applies to every target
    Level level;
};

struct Filter {
    std::vector<Directive> directives;
    std::optional<std::string> pattern;  // "/pattern": messages must contain it
    std::vector<std::string> warnings;   // "invalid logging spec ..." texts

    Level level_for(std::string_view target) const;
    Level max_level() const;
};

// Parses a filter value with the directive grammar; unparsable directives are
// skipped and described in `warnings`.
Filter parse_filter(std::string_view spec);

enum class Style { Auto, Always, Never };
Style parse_style(std::string_view value);

// Sets up the process-wide logger once; later calls are ignored. `filter` is
// the filter variable's value (absent: errors only, as for an empty value).
// Writes "warning: {}, ignoring it" to stderr for each unparsable directive.
void init(std::optional<std::string_view> filter, std::optional<std::string_view> style);
// Reads kFilterVar and kStyleVar from the environment and calls init().
void init_from_env();

// The most verbose level any directive names; cheap check before formatting.
extern std::atomic<std::uint8_t> g_max_level;

inline bool level_may_pass(Level level) {
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target);
// Writes one record as a single write(2) to stderr; errors are ignored.
void write(Level level, std::string_view target, std::string_view message);

// Formats a record line (without styling) for `now` seconds since the epoch;
// exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_seconds, bool styled);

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
