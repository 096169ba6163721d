#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tolvane::log {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Error)};

namespace {

struct State {
    Filter filter;
    bool styled = false;
};

// Written once by init() before any other thread exists, read-only after.
State g_state{{{Directive{std::nullopt, Level::Error}}, std::nullopt, {}}, false};
std::once_flag g_init_once;

std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off")
        return Level::Off;
    if (lower == "error")
        return Level::Error;
    if (lower == "warn")
        return Level::Warn;
    if (lower == "info")
        return Level::Info;
    if (lower == "debug")
        return Level::Debug;
    if (lower == "trace")
        return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    const auto ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

constexpr std::string_view level_name(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "";
}

constexpr std::string_view level_colour(Level l) {
    switch (l) {
        case Level::Error:
            return "\x1b[31;1m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[36m";
        case Level::Off:
            break;
    }
    return "";
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 long long unix_seconds, bool styled) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

    constexpr std::string_view kDim = "\x1b[2m";
    constexpr std::string_view kReset = "\x1b[0m";
    if (styled) {
        out += kDim;
        out += '[';
        out += kReset;
    } else {
        out += '[';
    }
    out += stamp;
    out += ' ';
    if (styled)
        out += level_colour(level);
    fmt::format_to(std::back_inserter(out), "{:<5}", level_name(level));
    if (styled)
        out += kReset;
    out += ' ';
    out += target;
    if (styled) {
        out += kDim;
        out += ']';
        out += kReset;
        out += ' ';
    } else {
        out += "] ";
    }
    // Continuation lines of a multi-line message are indented by 4 spaces.
    std::size_t start = 0;
    while (true) {
        auto nl = message.find('\n', start);
        if (start != 0)
            out += "    ";
        out += message.substr(start, nl == std::string_view::npos ? nl : nl - start);
        out += '\n';
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
}

}  // namespace

std::string default_filter() {
    return "info," + std::string(kAlsaLayer) + "=error";
}

Level Filter::level_for(std::string_view target) const {
    // Longest matching prefix wins; among equal prefixes the later directive.
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        std::size_t len = d.target ? d.target->size() : 0;
        if (d.target && !target.starts_with(*d.target))
            continue;
        std::size_t best_len = best && best->target ? best->target->size() : 0;
        if (!best || len >= best_len)
            best = &d;
    }
    return best ? best->level : Level::Off;
}

Level Filter::max_level() const {
    Level max = Level::Off;
    for (const auto& d : directives)
        max = std::max(max, d.level);
    return max;
}

Filter parse_filter(std::string_view spec) {
    Filter f;
    auto slash = spec.find('/');
    std::string_view mods = spec.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view rest = spec.substr(slash + 1);
        if (rest.find('/') != std::string_view::npos) {
            f.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
            f.directives.push_back({std::nullopt, Level::Error});
            return f;
        }
        f.pattern = std::string(rest);
    }
    std::size_t pos = 0;
    while (pos <= mods.size()) {
        auto comma = mods.find(',', pos);
        std::string_view item =
            trim(mods.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        pos = comma == std::string_view::npos ? mods.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(item)) {
                f.directives.push_back({std::nullopt, *l});
            } else {
                f.directives.push_back({std::string(item), Level::Trace});
            }
            continue;
        }
        std::string_view name = item.substr(0, eq);
        std::string_view value = item.substr(eq + 1);
        if (value.find('=') != std::string_view::npos) {
            f.warnings.push_back(fmt::format("invalid logging spec '{}'", item));
            continue;
        }
        if (value.empty()) {
            f.directives.push_back({std::string(name), Level::Trace});
        } else if (auto l = parse_level(value)) {
            f.directives.push_back({std::string(name), *l});
        } else {
            f.warnings.push_back(fmt::format("invalid logging spec '{}'", value));
        }
    }
    if (f.directives.empty())
        f.directives.push_back({std::nullopt, Level::Error});
    return f;
}

Style parse_style(std::string_view value) {
    if (value == "always")
        return Style::Always;
    if (value == "never")
        return Style::Never;
    return Style::Auto;
}

void init(std::optional<std::string_view> filter, std::optional<std::string_view> style) {
    std::call_once(g_init_once, [&] {
        g_state.filter = parse_filter(filter.value_or(""));
        Style s = parse_style(style.value_or("auto"));
        if (s == Style::Auto) {
            const char* term = std::getenv("TERM");
            g_state.styled = ::isatty(2) && !(term && std::string_view(term) == "dumb");
        } else {
            g_state.styled = s == Style::Always;
        }
        for (const auto& w : g_state.filter.warnings) {
            write_all(2, fmt::format("warning: {}, ignoring it\n", w));
        }
        g_max_level.store(static_cast<std::uint8_t>(g_state.filter.max_level()),
                          std::memory_order_relaxed);
    });
}

void init_from_env() {
    auto get = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        if (!v)
            return std::nullopt;
        return std::string_view(v);
    };
    init(get(kFilterVar), get(kStyleVar));
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::Off)
        return false;
    return level <= g_state.filter.level_for(target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_seconds, bool styled) {
    std::string out;
    append_line(out, level, target, message, unix_seconds, styled);
    return out;
}

void write(Level level, std::string_view target, std::string_view message) {
    if (g_state.filter.pattern && message.find(*g_state.filter.pattern) == std::string_view::npos)
        return;
    thread_local std::string buf;
    buf.clear();
    append_line(buf, level, target, message, static_cast<long long>(std::time(nullptr)),
                g_state.styled);
    write_all(2, buf);
}

}  // namespace tolvane::log
