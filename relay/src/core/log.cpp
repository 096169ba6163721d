/*
 * Turns a filter string and a few environment variables into a logger, and writes each record that
 * passes as one timestamped block of text. parse_filter() splits the string into directives and an
 * optional pattern and gathers complaints as warnings; from_settings() prints those and settles
 * colours and journal priorities for the descriptor. Logger::log() checks level, target and
 * pattern before append_line() builds the text. The process-wide logger starts out errors-only;
 * init() replaces it without a lock that readers would share, so it has to run before other
 * threads log.
 */
#include "core/log.hpp"

#include "core/write_all.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include <re2/re2.h>

namespace tolvane::log {

// The message pattern. The automaton matches in time linear in the message
// and bounds its memory, so no pattern from the environment can stall or
// crash a log call, however it repeats or nests.
class Filter::Pattern {
  public:
    // A bad pattern does not throw here; error() has to be asked before found_in() is used.
    explicit Pattern(std::string_view pattern)
        : re_(re2::StringPiece(pattern.data(), pattern.size()), options()) {}

    // Empty when the pattern compiled, else why not.
    std::optional<std::string> error() const {
        if (re_.ok())
            return std::nullopt;
        return re_.error();
    }

    bool found_in(std::string_view message) const {
        // Unanchored: the pattern may match anywhere in the message, so "run" is found in
        // "underrun".
        return RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), re_);
    }

  private:
    static RE2::Options options() {
        RE2::Options o;
        o.set_log_errors(false);  // refusals are reported as warnings instead
        return o;
    }

    RE2 re_;
};

// Agrees with the errors-only filter global_logger() starts with, so level_may_pass() gives the
// right answer before init() too.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Error)};

namespace {

// The result is a view into `s` and lives no longer than the caller's text. Input of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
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

// Appends without clearing `out`, which lets Logger::log() reuse one buffer.
void append_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 long long unix_seconds, bool styled, bool prioritised) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // gmtime_r fills the caller's tm, where gmtime would share one static result between logging
    // threads. The time is UTC, as the Z in the stamp says.
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

    constexpr std::string_view kDim = "\x1b[2m";
    constexpr std::string_view kReset = "\x1b[0m";
    auto bracket = [&](char c) {
        if (styled) {
            out += kDim;
            out += c;
            out += kReset;
        } else {
            out += c;
        }
    };
    // The priority has to be the first bytes of the line, ahead of any colour code, or the journal
    // does not recognise it.
    if (prioritised)
        out += priority_prefix(level);
    bracket('[');
    out += stamp;
    out += ' ';
    if (styled)
        out += level_colour(level);
    // Padded to five columns so that targets line up. The colour codes are added outside this
    // field because they would count towards its width.
    fmt::format_to(std::back_inserter(out), "{:<5}", level_name(level));
    if (styled)
        out += kReset;
    out += ' ';
    out += target;
    bracket(']');
    out += ' ';
    std::size_t start = 0;
    while (true) {
        auto nl = message.find('\n', start);
        // `start` is 0 for the first line alone. For "a\nb" the first pass finds the newline at 1,
        // writes "a\n" and moves `start` to 2; the second finds none, writes the indent and "b\n",
        // and ends the loop.
        if (start != 0) {
            if (prioritised)
                out += priority_prefix(level);
            out += "    ";
        }
        out += message.substr(start, nl == std::string_view::npos ? nl : nl - start);
        out += '\n';
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
}

// Longer or more deeply nested patterns are refused before compiling: real
// filters are short and nest a handful of groups, and the limits keep the
// compiler's work small.
constexpr std::size_t kMaxPatternLength = 1000;
constexpr std::size_t kMaxPatternDepth = 100;

// The deepest nesting of groups. An escaped parenthesis or one inside a
// bracket expression is a literal.
std::size_t group_depth(std::string_view pattern) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_brackets = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // Steps over the escaped character as well. For "((a)\(b)" the depth goes 1, 2, 1, passes
        // over the escaped parenthesis and returns to 0, so the result is 2.
        if (c == '\\') {
            ++i;
        } else if (in_brackets) {
            in_brackets = c != ']';
        } else if (c == '[') {
            in_brackets = true;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' && depth > 0) {
            // The depth > 0 test keeps a stray ")" from wrapping the unsigned counter; rejecting
            // such a pattern is left to RE2.
            --depth;
        }
    }
    return deepest;
}

std::optional<std::string> pattern_refusal(std::string_view pattern) {
    // Both limits are inclusive: a length of 1000 and a depth of 100 still pass.
    if (pattern.size() > kMaxPatternLength)
        return fmt::format("pattern longer than {} characters", kMaxPatternLength);
    if (group_depth(pattern) > kMaxPatternDepth)
        return fmt::format("groups nested deeper than {} levels", kMaxPatternDepth);
    return std::nullopt;
}

// Changes the level in place, so a target appears once and keeps its first position:
// "a=warn,b=info,a=debug" leaves a at debug, then b at info. A bare level has no target and
// replaces only another bare level.
void add_directive(Filter& f, std::optional<std::string> target, Level level) {
    auto same = std::find_if(f.directives.begin(), f.directives.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != f.directives.end())
        same->level = level;
    else
        f.directives.push_back({std::move(target), level});
}

bool names_known_target(std::string_view name, std::span<const std::string_view> known) {
    // The known target has to start with the name, not the reverse, so "tolvane_relay::n" is
    // accepted as a prefix of "tolvane_relay::net".
    return std::any_of(known.begin(), known.end(),
                       [&](std::string_view t) { return t.starts_with(name); });
}

// A directive without a level enables everything below its prefix; one that
// matches no target would only hide the lines the default "errors only" shows.
void add_target_directive(Filter& f, std::string_view item, std::string_view name,
                          std::span<const std::string_view> known) {
    if (!names_known_target(name, known)) {
        // Quotes the whole item, since the name alone would lose the "=" of a directive such as
        // "dbug=".
        f.warnings.push_back(fmt::format("unknown log filter directive '{}'", item));
        return;
    }
    add_directive(f, std::string(name), Level::Trace);
}

void parse_directives(Filter& f, std::string_view mods, std::span<const std::string_view> known) {
    std::size_t pos = 0;
    // One past the end marks that the last item was taken. For "a,b" `pos` goes 0, 2, 4 and the
    // loop stops. Empty text yields one empty item, which is skipped.
    while (pos <= mods.size()) {
        auto comma = mods.find(',', pos);
        std::string_view item =
            trim(mods.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        pos = comma == std::string_view::npos ? mods.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A lone word is tried as a level first, so "debug" applies to every target and is not
            // looked up as a target name.
            if (auto level = parse_level(item))
                add_directive(f, std::nullopt, *level);
            else
                add_target_directive(f, item, item, known);
            continue;
        }
        std::string_view name = trim(item.substr(0, eq));
        std::string_view value = item.substr(eq + 1);
        // Checked before the level is parsed, so "a=b=c" is dropped as a whole and the warning
        // quotes all of it.
        if (value.find('=') != std::string_view::npos) {
            f.warnings.push_back(fmt::format("invalid logging spec '{}'", item));
            continue;
        }
        value = trim(value);
        // "name=" counts as giving no level: the name must match a known target, and then gets
        // Trace. With a valid level the name is not checked, so "other=warn" is accepted without a
        // warning.
        if (value.empty()) {
            add_target_directive(f, item, name, known);
        } else if (auto level = parse_level(value)) {
            add_directive(f, std::string(name), *level);
        } else {
            f.warnings.push_back(fmt::format("invalid logging spec '{}'", value));
        }
    }
}

// Written once by init() before any other thread exists, read-only after.
// Until then only errors are shown. Never destroyed: threads that are not
// waited for may still log while the process exits.
Logger& global_logger() {
    // Built on first use, so it exists even for a log call made during static initialisation.
    static Logger* logger =
        new Logger(Filter{{Directive{std::nullopt, Level::Error}}, nullptr, {}}, false, 2);
    return *logger;
}
std::once_flag g_init_once;

std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

Settings env_settings_with(std::optional<std::string_view> filter,
                           std::optional<std::string_view> style) {
    // The two arguments replace the environment's values even when absent: passing no filter means
    // errors only, not a fall-back to the variable.
    Settings settings = Settings::from_env();
    settings.filter = owned(filter);
    settings.style = owned(style);
    return settings;
}

}  // namespace

std::string default_filter() {
    return "info," + std::string(kAlsaLayer) + "=error";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF. Whitespace is not removed here; parse_directives() trims first.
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

// The longest matching prefix decides, whatever the order. With "tolvane_relay::net=warn,info",
// target "tolvane_relay::net" matches with lengths 18 and 0 and gets Warn, while "tolvane_alsa"
// gets Info. Prefixes are compared as plain text, with no regard to "::" boundaries.
Level Filter::level_for(std::string_view target) const {
    // Among prefixes of equal length (only a bare level and "" can tie), the
    // later directive wins.
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : directives) {
        if (d.target && !target.starts_with(*d.target))
            continue;
        std::size_t len = d.target ? d.target->size() : 0;
        if (!best || len >= best_len) {
            best = &d;
            best_len = len;
        }
    }
    // With no matching directive a target is silent, errors included: "tolvane_relay::net=warn"
    // alone turns off "tolvane_relay::audio".
    return best ? best->level : Level::Off;
}

Level Filter::max_level() const {
    Level max = Level::Off;
    // Gives an upper bound over all targets, so a record at or below it can still be refused by
    // level_for().
    for (const auto& d : directives)
        max = std::max(max, d.level);
    return max;
}

bool Filter::message_passes(std::string_view message) const {
    // The pattern sees the message alone, not the target, level or timestamp.
    return !pattern || pattern->found_in(message);
}

Filter parse_filter(std::string_view spec, std::span<const std::string_view> known_targets) {
    Filter f;
    auto slash = spec.find('/');
    // A second slash discards the directives as well as the pattern, leaving the errors-only
    // default added below.
    if (slash != std::string_view::npos && spec.find('/', slash + 1) != std::string_view::npos) {
        f.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    } else {
        // Without a slash the count is npos and the whole text is directives. "debug/over" splits
        // at 5 into "debug" and the pattern "over".
        parse_directives(f, spec.substr(0, slash), known_targets);
        if (slash != std::string_view::npos) {
            const std::string_view pattern = spec.substr(slash + 1);
            // Tested before the Pattern is constructed, so an oversized one never reaches the
            // compiler. A refused or invalid pattern leaves f.pattern null: the directives still
            // apply and messages are not filtered by text.
            if (auto refusal = pattern_refusal(pattern)) {
                f.warnings.push_back(fmt::format("invalid regex filter - {}", *refusal));
            } else {
                auto compiled = std::make_shared<const Filter::Pattern>(pattern);
                if (auto error = compiled->error())
                    f.warnings.push_back(fmt::format("invalid regex filter - {}", *error));
                else
                    f.pattern = std::move(compiled);
            }
        }
    }
    // Covers an empty spec and one whose directives were all rejected, so a typing mistake cannot
    // silence errors.
    if (f.directives.empty())
        f.directives.push_back({std::nullopt, Level::Error});
    return f;
}

Style parse_style(std::string_view value) {
    if (value == "always")
        return Style::Always;
    if (value == "never")
        return Style::Never;
    // The comparison is exact, unlike parse_level(): "ALWAYS" ends up here.
    return Style::Auto;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        long long unix_seconds, bool styled, bool prioritised) {
    std::string out;
    append_line(out, level, target, message, unix_seconds, styled, prioritised);
    return out;
}

Settings Settings::from_env(std::span<const std::string_view> known_targets) {
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v)
            return std::nullopt;
        // Copied because a later change to the environment may invalidate the pointer getenv()
        // returned.
        return std::string(v);
    };
    return Settings{.filter = get(kFilterVar),
                    .style = get(kStyleVar),
                    .term = get("TERM"),
                    .no_color = get("NO_COLOR"),
                    .journal_stream = get("JOURNAL_STREAM"),
                    .known_targets = known_targets};
}

bool is_journal_stream(int fd, std::optional<std::string_view> journal_stream) {
    // The variable alone proves nothing: a child process inherits it even when its standard error
    // was redirected elsewhere. Hence the comparison with the file actually open on `fd`.
    if (!journal_stream)
        return false;
    const std::string_view text = *journal_stream;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto number = [](std::string_view digits, unsigned long long& out) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // The digits must be used up entirely, so an empty field or "12x" is refused.
        return ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
    };
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    struct stat st {};
    // The order matters: fstat() runs once both numbers have parsed, and `st` is read only after
    // it succeeded.
    return number(text.substr(0, colon), dev) && number(text.substr(colon + 1), ino) &&
           ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

std::string_view priority_prefix(Level level) {
    switch (level) {
        case Level::Error:
            return "<3>";
        case Level::Warn:
            return "<4>";
        case Level::Info:
            return "<6>";
        case Level::Debug:
        case Level::Trace:
        case Level::Off:
            break;
    }
    return "<7>";
}

std::string prefix_lines(Level level, std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        // The newline stays with its line, so "a\nb" at Error becomes "<3>a\n<3>b". Nothing is
        // added after a final newline, and empty text stays empty.
        const auto end = nl == std::string_view::npos ? text.size() : nl + 1;
        out += priority_prefix(level);
        out += text.substr(start, end - start);
        start = end;
    }
    return out;
}

// Keeps the descriptor as a plain number and never closes it; the caller has to keep it open while
// the logger is in use.
Logger::Logger(Filter filter, bool styled, int fd, bool prioritised)
    : filter_(std::move(filter)), styled_(styled), fd_(fd), prioritised_(prioritised) {}

Logger Logger::from_settings(const Settings& settings, int fd) {
    // Settled first because the warnings below need the priority prefix too.
    const bool prioritised = is_journal_stream(fd, settings.journal_stream);
    Filter f = parse_filter(settings.filter.value_or(""), settings.known_targets);
    // Written straight to the descriptor, so the filter being set up cannot hide complaints about
    // itself.
    for (const auto& w : f.warnings)
        write_all(fd, fmt::format("{}warning: {}, ignoring it\n",
                                  prioritised ? priority_prefix(Level::Warn) : "", w));
    bool styled = false;
    switch (parse_style(settings.style.value_or("auto"))) {
        case Style::Always:
            styled = true;
            break;
        case Style::Never:
            break;
        case Style::Auto:
            // An unset TERM differs from "dumb" and therefore allows colours.
            styled = ::isatty(fd) == 1 && settings.term != "dumb" &&
                     settings.no_color.value_or("").empty();
            break;
    }
    return Logger(std::move(f), styled, fd, prioritised);
}

Logger Logger::from_config(std::optional<std::string_view> filter,
                           std::optional<std::string_view> style, int fd) {
    return from_settings(env_settings_with(filter, style), fd);
}

bool Logger::enabled(Level level, std::string_view target) const {
    // Off needs its own test: as the lowest value it would otherwise pass every comparison.
    return level != Level::Off && level <= filter_.level_for(target);
}

void Logger::log(Level level, std::string_view target, std::string_view message) const {
    // The level test comes first so that the regular expression runs only on records that would be
    // written.
    if (!enabled(level, target) || !filter_.message_passes(message))
        return;
    // Formatted whole into a per-thread buffer, then one write.
    thread_local std::string buf;
    // clear() keeps the capacity in common library implementations, so later records on this
    // thread seldom allocate.
    buf.clear();
    append_line(buf, level, target, message, static_cast<long long>(std::time(nullptr)), styled_,
                prioritised_);
    write_all(fd_, buf);
}

void init(const Settings& settings) {
    std::call_once(g_init_once, [&] {
        global_logger() = Logger::from_settings(settings, 2);
        // Relaxed order publishes nothing else. Other threads see the new logger because they are
        // started after init().
        g_max_level.store(static_cast<std::uint8_t>(global_logger().filter().max_level()),
                          std::memory_order_relaxed);
    });
}

void init(std::optional<std::string_view> filter, std::optional<std::string_view> style) {
    init(env_settings_with(filter, style));
}

void init_from_env(std::span<const std::string_view> known_targets) {
    init(Settings::from_env(known_targets));
}

bool enabled(Level level, std::string_view target) {
    return global_logger().enabled(level, target);
}

bool prioritised() {
    return global_logger().prioritised();
}

void write(Level level, std::string_view target, std::string_view message) {
    // Checks level and target again and applies the pattern, which the log() template does not do.
    // A direct call to write() is therefore filtered as well.
    global_logger().log(level, target, message);
}

}  // namespace tolvane::log
