#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
// The targets a filter directive may name; a directive that names none of
// them (nor a prefix of one) and no level is reported.
inline constexpr std::array<std::string_view, 5> kKnownTargets = {kMain, kNet, kControl, kAudio,
                                                                  kAlsaLayer};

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
    // Parse problems, e.g. "invalid logging spec 'a=b=c'" or "unknown log
    // filter directive 'dbug'".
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
// skipped and described in `warnings`, and so is a directive that gives no
// level and names no prefix of `known_targets` (a mistyped level such as
// "dbug" would otherwise silence every target). No directive at all means
// errors only. A pattern longer than 1000 characters or with groups nested
// deeper than 100 levels is refused.
Filter parse_filter(std::string_view spec,
                    std::span<const std::string_view> known_targets = kKnownTargets);

enum class Style { Auto, Always, Never };
// "always" and "never"; anything else, "auto" included, is Auto.
Style parse_style(std::string_view value);

// What start-up reads from the environment to set a logger up.
struct Settings {
    std::optional<std::string> filter{};  // kFilterVar; absent: errors only
    std::optional<std::string> style{};   // kStyleVar; absent: auto
    std::optional<std::string> term{};    // TERM; "dumb" is never styled on auto
    // NO_COLOR; set and not empty: auto is unstyled. An explicit "always"
    // still styles: it is this program's own, more specific setting.
    std::optional<std::string> no_color{};
    // JOURNAL_STREAM, "DEV:INODE" of the journal's stream when systemd
    // connected standard error to it.
    std::optional<std::string> journal_stream{};
    std::span<const std::string_view> known_targets = kKnownTargets;

    // The variables of this process's environment.
    static Settings from_env(std::span<const std::string_view> known_targets = kKnownTargets);
};

// True when `journal_stream` ("DEV:INODE", decimal) names the device and
// inode of the file open on `fd`.
bool is_journal_stream(int fd, std::optional<std::string_view> journal_stream);

// The syslog priority prefix the journal reads at the start of a line: "<3>"
// error, "<4>" warn, "<6>" info, "<7>" debug and trace.
std::string_view priority_prefix(Level level);

// `text` with priority_prefix(level) at the start of each of its lines, for
// text that goes to the journal's stream around the logger.
std::string prefix_lines(Level level, std::string_view text);

// Formats one record: "[2025-03-01T10:15:42Z INFO  tolvane_relay::net] msg\n",
// continuation lines of a multi-line message indented by 4 spaces. With
// `prioritised` every line, continuations included, starts with the level's
// priority_prefix, so that the journal files each at the record's priority.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_seconds, bool styled, bool prioritised = false);

// Filters records and writes each as one write(2) to its descriptor, so the
// lines of different threads never interleave. Write errors are ignored.
class Logger {
  public:
    Logger(Filter filter, bool styled, int fd, bool prioritised = false);

    // Styled on auto when `fd` is a terminal, TERM is not "dumb" and NO_COLOR
    // is unset or empty; prioritised when `fd` is the journal's stream. Writes
    // "warning: {}, ignoring it" to `fd` for each unparsable directive.
    static Logger from_settings(const Settings& settings, int fd);
    // from_settings() with the given filter and style values and the rest of
    // the settings from this process's environment.
    static Logger from_config(std::optional<std::string_view> filter,
                              std::optional<std::string_view> style, int fd);

    const Filter& filter() const { return filter_; }
    bool styled() const { return styled_; }
    bool prioritised() const { return prioritised_; }
    bool enabled(Level level, std::string_view target) const;
    // Writes the record if `enabled` and the message passes the pattern.
    void log(Level level, std::string_view target, std::string_view message) const;

  private:
    Filter filter_;
    bool styled_;
    int fd_;
    bool prioritised_;
};

// Sets up the process-wide logger on standard error, once; later calls are
// ignored. Must run before any other thread logs.
void init(const Settings& settings);
// init() with the given filter and style values, the rest from the
// environment.
void init(std::optional<std::string_view> filter, std::optional<std::string_view> style);
// init() with Settings::from_env().
void init_from_env(std::span<const std::string_view> known_targets = kKnownTargets);

// The process-wide logger's maximum level, published by init() so that a call
// above it costs one comparison and formats nothing.
extern std::atomic<std::uint8_t> g_max_level;

inline bool level_may_pass(Level level) {
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target);
// Whether the process-wide logger prefixes its lines with priorities
// (standard error is the journal's stream).
bool prioritised();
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
