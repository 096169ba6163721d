/*
 * Turns the command line into one typed command, or into an exit code with the text to print.
 * parse_cli declares the options, lets CLI11 split the arguments, finds the selected command and
 * has convert read its fields through a FieldReader. CLI11 holds the option values only as text:
 * ranges, formats, repeats and UTF-8 are checked by the reader, whose first error becomes a usage
 * error with code 2. Nothing is printed here and the process is not ended; both are left to the
 * caller.
 */
#include "main/cli_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "core/text/utf8.hpp"
#include "main/help_text.hpp"

namespace tolvane {

namespace {

constexpr const char* kAbout = "Low-latency UDP audio receiver for the Tolvane broadcaster";

// Declarations. Defaults are text and go through the same checks as values
// given on the command line.
struct Declared {
    std::unique_ptr<CLI::App> app;
    // Owned by app. parse_cli compares the selected command with it to recognise a help request.
    CLI::App* help = nullptr;
    // The parser writes here through a reference taken in declare, so a Declared must not be moved
    // or copied between declare and the end of parsing.
    std::vector<std::string> help_words;
};

// Repeats are let through here so that given_at_most_once can refuse them with its own message;
// under the parser's default policy a second value would throw first.
CLI::Option* add_text(CLI::App* cmd, const char* flag, const char* value_name,
                      const std::string& help) {
    return cmd->add_option(flag, help)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The default is stored as text and comes back from as<std::string>() when the option is absent,
// so 10 is read as "10" by the same code as a typed value.
template <class T>
CLI::Option* add_valued(CLI::App* cmd, const char* flag, const char* value_name,
                        const std::string& help, const T& default_value) {
    return add_text(cmd, flag, value_name, help)->default_str(fmt::to_string(default_value));
}

void add_adaptive(CLI::App* cmd) {
    // A const string selects the add_flag overload that takes only a description; a non-const one
    // would be taken as the variable that receives the flag. Disabling the override refuses a
    // value such as --adaptive=false.
    static const std::string kHelp = "Hold latency at the target: concealment, drift compensation";
    cmd->add_flag("--adaptive", kHelp)->disable_flag_override();
}

void add_verbose(CLI::App* cmd) {
    static const std::string kHelp = "Print 1 Hz stats line";
    cmd->add_flag("-v,--verbose", kHelp)->disable_flag_override();
}

// The options both receiving commands add after the verbose flag.
void add_service_options(CLI::App* cmd) {
    static const std::string kWaitHelp =
        "Before registering, wait (checking every 2 s) until the output device is there";
    cmd->add_flag("--wait-for-device", kWaitHelp)->disable_flag_override();
    add_text(
        cmd, "--stats", "FORMAT",
        "Print statistics once a second on standard output: text (the verbose line) or json (one "
        "object per line)");
    add_text(cmd, "--metrics-file", "PATH",
             "Rewrite a Prometheus text-format file of the statistics every second");
}

void declare(Declared& d, const std::string& program) {
    d.app = std::make_unique<CLI::App>(kAbout, program);
    CLI::App& app = *d.app;
    // Set before the commands are added, which copy the help flag.
    app.set_help_flag("-h,--help", "Print help");
    // The text comes back as what() of CallForVersion; parse_cli adds the newline.
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion),
                         "Print version");
    // Exactly one command: once `help` is taken, the `connect` in `help connect` is no longer a
    // second command but a word for `help`.
    app.require_subcommand(1);

    CLI::App* list = app.add_subcommand("list-devices", "List available audio output devices");
    static const std::string kDetailsHelp =
        "Also show each device's description and the formats, rates and channels it accepts";
    list->add_flag("--details", kDetailsHelp)->disable_flag_override();

    CLI::App* connect =
        app.add_subcommand("connect", "Connect to a broadcaster server and start playback");
    add_valued(connect, "--server", "SERVER", "Server address (host:port)", kDefaultServer);
    add_text(connect, "--name", "NAME", "Human-readable label shown in server logs");
    add_text(connect, "--device", "DEVICE",
             "Output device name (substring match). Default: system default");
    // Declared as text because it also accepts auto forms; convert reads this one option twice,
    // once as a number and once as bounds.
    add_valued(connect, "--buffer-ms", "BUFFER_MS",
               "Jitter buffer target (milliseconds). Lower = less latency, more risk of "
               "underruns",
               kDefaultBufferMs);
    add_adaptive(connect);
    add_verbose(connect);
    add_service_options(connect);

    CLI::App* multicast = app.add_subcommand(
        "connect-multicast", "Receive audio from a multicast group with per-relay delay control");
    add_valued(multicast, "--control-server", "CONTROL_SERVER",
               "Mixer control-plane address (host:port, e.g., \"mixer.local:19997\")",
               kDefaultControlServer);
    add_valued(multicast, "--group-addr", "GROUP_ADDR", "Multicast group address (IPv4)",
               kDefaultGroupAddr);
    add_valued(multicast, "--group-port", "GROUP_PORT", "Multicast audio port", kDefaultGroupPort);
    add_text(multicast, "--source", "SOURCE",
             "Accept audio only from this sender (IPv4 address; source-specific join)");
    add_text(multicast, "--name", "NAME",
             "Human-readable name shown in mixer UI (defaults to hostname)");
    add_text(multicast, "--device", "DEVICE",
             "Output device name (substring match, or omit for default)");
    add_valued(multicast, "--buffer-ms", "BUFFER_MS", "Jitter buffer target in milliseconds",
               kDefaultBufferMs);
    add_adaptive(multicast);
    add_verbose(multicast);
    add_service_options(multicast);

    d.help =
        app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    d.help->add_option("COMMAND", d.help_words, "The subcommand(s) whose help to print")
        ->type_name("COMMAND");
}

// The last path component of the first argument: "/usr/bin/relay" gives "relay". An empty
// argument, or one that ends in a slash, falls back to kProgramName, so usage lines have a name to
// show.
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty() || args.front().empty())
        return kProgramName;
    const std::string& path = args.front();
    auto slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.empty() ? std::string(kProgramName) : base;
}

// The innermost command being parsed and its path ("tolvane-relay connect").
std::pair<const CLI::App*, std::string> selected(const CLI::App& app, const std::string& program) {
    const CLI::App* at = &app;
    std::string path = program;
    while (true) {
        // Without a filter, get_subcommands returns the commands met on the command line, not the
        // declared ones. Before a command word is parsed the list is empty and the top level is
        // returned.
        auto subs = at->get_subcommands();
        if (subs.empty())
            return {at, path};
        at = subs.front();
        path += " " + at->get_name();
    }
}

// Code 2 with the text in the last field; help and version answers use code 0 and the middle
// field.
CliExit usage_error(const CLI::App& cmd, const std::string& path, std::string_view message) {
    return CliExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage_line(cmd, path))};
}

// Takes the fields of one command out of the parse result. The first problem
// is kept as the usage error; the values read after it are not used.
class FieldReader {
  public:
    explicit FieldReader(const CLI::App& cmd) : cmd_(cmd) {}

    const std::optional<std::string>& error() const { return error_; }

    // Absent without a default is nullopt and no error; absent with a default gives the default;
    // "--name=" gives an empty string, not nullopt. A repeated option or malformed UTF-8 also
    // gives nullopt, but records an error, so callers that must tell the cases apart look at
    // error_.
    std::optional<std::string> optional_text(std::string_view field) {
        const CLI::Option* opt = given_at_most_once(field);
        if (!opt || (opt->count() == 0 && opt->get_default_str().empty()))
            return std::nullopt;
        std::string value = opt->as<std::string>();
        if (!text::is_valid_utf8(value)) {
            fail(fmt::format("invalid value for '{}': not valid UTF-8", label(*opt)));
            return std::nullopt;
        }
        return value;
    }

    // For fields that must have a value. When optional_text has already recorded an error, the
    // missing-argument message is dropped, because fail keeps the first.
    std::string text(std::string_view field) {
        auto value = optional_text(field);
        if (!value) {
            fail(missing(field));
            return {};
        }
        return std::move(*value);
    }

    template <class T>
    T number(std::string_view field) {
        const std::string value = text(field);
        // Also true after an error in an earlier field; the zero returned then is discarded by
        // convert.
        if (error_)
            return {};
        // Plain decimal digits only: no sign, space, base prefix or fraction.
        T n{};
        const char* end = value.data() + value.size();
        bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
        // from_chars reports a number too large for T instead of wrapping it, so 70000 for the
        // 16-bit group port is refused with the range 0 to 65535.
        auto parsed = std::from_chars(value.data(), end, n);
        if (!digits || parsed.ec != std::errc() || parsed.ptr != end) {
            fail(fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to {}",
                             value, label(*find(field)), std::numeric_limits<T>::max()));
            return {};
        }
        return n;
    }

    // An absent option stays nullopt rather than None, so that the command's stats_format in
    // cli.hpp can still fall back on the verbose flag. The words are matched exactly, in lower
    // case.
    std::optional<StatsFormat> stats_format(std::string_view field) {
        auto value = optional_text(field);
        if (!value)
            return std::nullopt;
        if (*value == "text")
            return StatsFormat::Text;
        if (*value == "json")
            return StatsFormat::Json;
        fail(fmt::format("invalid value '{}' for '{}': expected text or json", *value,
                         label(*find(field))));
        return std::nullopt;
    }

    // A whole number of ms, or "auto" / "auto:MIN-MAX" (then the upper
    // bound, rounded up: what the device's buffer must hold).
    std::uint32_t buffer_ms(std::string_view field) {
        // "auto" gives 200 and "auto:5-80.5" gives 81; the accepted maximum is 500, so the cast
        // fits. A malformed auto value falls through to number, which returns zero because the
        // error is already recorded.
        if (const auto a = auto_buffer(field))
            return static_cast<std::uint32_t>(std::ceil(a->max_ms));
        return number<std::uint32_t>(field);
    }

    // Gives nullopt without an error for a plain number, which buffer_ms then reads. Text that
    // starts with "auto" but does not fit the syntax or the limits records an error.
    std::optional<AutoBuffer> auto_buffer(std::string_view field) {
        const auto value = optional_text(field);
        if (!value || !value->starts_with("auto"))
            return std::nullopt;
        if (*value == "auto")
            return AutoBuffer{};
        AutoBuffer a;
        const std::string_view bounds = std::string_view(*value).substr(4);
        const std::size_t dash = bounds.find('-');
        // For "auto:5-80" bounds is ":5-80" and dash is 2, giving "5" and "80". Testing for the
        // colon first puts the dash at index 1 or later, so dash - 1 cannot wrap; for ":-80" the
        // minimum is empty and decimal refuses it.
        if (bounds.starts_with(':') && dash != std::string_view::npos &&
            decimal(bounds.substr(1, dash - 1), a.min_ms) &&
            decimal(bounds.substr(dash + 1), a.max_ms) && a.min_ms >= kMinAutoMs &&
            a.min_ms <= a.max_ms && a.max_ms <= kMaxAutoMs)
            return a;
        fail(
            fmt::format("invalid value '{}' for '{}': expected a whole number of milliseconds, "
                        "auto, or auto:MIN-MAX with {} <= MIN <= MAX <= {}",
                        *value, label(*find(field)), kMinAutoMs, kMaxAutoMs));
        return std::nullopt;
    }

    // A flag given twice, as in "-vv", is an error like a repeated option, not a higher level.
    bool flag(std::string_view field) {
        const CLI::Option* opt = given_at_most_once(field);
        return opt && opt->count() == 1;
    }

  private:
    // Inclusive limits in ms for typed bounds. Plain "auto" returns the AutoBuffer defaults
    // without checking them, so those defaults have to stay within these limits.
    static constexpr double kMinAutoMs = 1.0;
    static constexpr double kMaxAutoMs = 500.0;

    // Plain decimal digits with at most one point.
    static bool decimal(std::string_view text, double& out) {
        const char* end = text.data() + text.size();
        // from_chars alone would also take "inf", "-1" or "1e3", which the character test rules
        // out. "1.2.3" passes that test, but parsing stops at the second point and the end check
        // refuses it. `out` may be changed even when the result is false.
        const bool plain = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) &&
                           std::all_of(text.begin(), text.end(),
                                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
        const auto parsed = std::from_chars(text.data(), end, out);
        return plain && parsed.ec == std::errc() && parsed.ptr == end;
    }

    // The required fields have defaults, so this message surfaces only when convert asks for a
    // field that declare did not add.
    static std::string missing(std::string_view field) {
        return fmt::format("the following required argument was not provided: {}", field);
    }

    static std::string label(const CLI::Option& opt) {
        std::string name = "--" + opt.get_lnames().front();
        // Flags take no value and get no placeholder: "--adaptive", but "--buffer-ms <BUFFER_MS>".
        // The options read here each have a long name, which front() relies on.
        if (opt.get_items_expected_max() != 0)
            name += " <" + opt.get_type_name() + ">";
        return name;
    }

    void fail(std::string message) {
        if (!error_)
            error_ = std::move(message);
    }

    // Maps a member name to its option: "group_port" becomes "--group-port". Gives nullptr for an
    // undeclared option.
    const CLI::Option* find(std::string_view field) const {
        std::string flag = "--" + std::string(field);
        std::replace(flag.begin(), flag.end(), '_', '-');
        return cmd_.get_option_no_throw(flag);
    }

    // Null means an error has been recorded. The readers that build messages from *find(field) do
    // so only after this lookup has succeeded for the same field.
    const CLI::Option* given_at_most_once(std::string_view field) {
        const CLI::Option* opt = find(field);
        if (!opt) {
            fail(missing(field));
            return nullptr;
        }
        if (opt->count() > 1) {
            fail(fmt::format("the argument '{}' cannot be used multiple times", label(*opt)));
            return nullptr;
        }
        return opt;
    }

    const CLI::App& cmd_;
    std::optional<std::string> error_;
};

// The calls below must follow the member order in cli.hpp: swapping two of the same type, such as
// adaptive and verbose, still compiles and fills the wrong members. The order also decides which
// of several errors is reported.
std::expected<CliCommand, std::string> convert(const CLI::App& cmd) {
    FieldReader r(cmd);
    const std::string& word = cmd.get_name();
    CliCommand command;
    // Braced initialisers read the fields in declaration order.
    if (word == "list-devices") {
        command = ListDevices{r.flag("details")};
    } else if (word == "connect") {
        command = Connect{r.text("server"),           r.optional_text("name"),
                          r.optional_text("device"),  r.buffer_ms("buffer_ms"),
                          r.auto_buffer("buffer_ms"), r.flag("adaptive"),
                          r.flag("verbose"),          r.flag("wait_for_device"),
                          r.stats_format("stats"),    r.optional_text("metrics_file")};
    } else if (word == "connect-multicast") {
        command = ConnectMulticast{r.text("control_server"),
                                   r.text("group_addr"),
                                   r.number<std::uint16_t>("group_port"),
                                   r.optional_text("source"),
                                   r.optional_text("name"),
                                   r.optional_text("device"),
                                   r.buffer_ms("buffer_ms"),
                                   r.auto_buffer("buffer_ms"),
                                   r.flag("adaptive"),
                                   r.flag("verbose"),
                                   r.flag("wait_for_device"),
                                   r.stats_format("stats"),
                                   r.optional_text("metrics_file")};
    } else {
        return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", word));
    }
    // The readers go on with empty or zero values after an error, so the command means nothing
    // until this check has passed.
    if (r.error())
        return std::unexpected(*r.error());
    // A target the relay chooses is one it holds.
    std::visit(
        [](auto& c) {
            // ListDevices has no such member and is left alone. "--buffer-ms auto" thus turns
            // adaptive on without --adaptive.
            if constexpr (requires { c.auto_buffer; })
                c.adaptive = c.adaptive || c.auto_buffer.has_value();
        },
        command);
    return command;
}

// The `help` command: the help of the top level or of the named command.
CliExit help_command(const Declared& d, const std::string& program) {
    // Each word goes one level down from the command found so far; with no words the top level is
    // shown. In "help connect x" the x is looked up under connect, which has no commands, and is
    // refused.
    const CLI::App* at = d.app.get();
    std::string path = program;
    for (const auto& word : d.help_words) {
        // With a filter, get_subcommands searches the declared commands, so connect is found here
        // although it was not the one selected.
        auto subs = at->get_subcommands([&](const CLI::App* s) { return s->get_name() == word; });
        if (subs.empty())
            return usage_error(*d.help, program + " help",
                               fmt::format("unrecognized subcommand '{}'", word));
        at = subs.front();
        path += " " + word;
    }
    return CliExit{0, render_help(*at, path), ""};
}

// The parser's arguments, in the reversed order it consumes them. "--name="
// becomes "--name" and an empty value, as the parser would otherwise take the
// value for missing.
std::vector<std::string> parser_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    // Stops before the first argument, the program name. std::prev needs a non-empty list, which
    // parse_cli ensures by returning early.
    for (auto it = args.rbegin(); it != std::prev(args.rend()); ++it) {
        const std::string& a = *it;
        // The first equals sign must also be the last character, so "--name=a=" keeps its value
        // "a=". The size test leaves out "--=", which has no name.
        if (a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
            // The empty value goes in before the name because the list is reversed: the parser
            // takes from the back and meets "--name" first.
            out.emplace_back();
            out.push_back(a.substr(0, a.size() - 1));
        } else {
            out.push_back(a);
        }
    }
    return out;
}

}  // namespace

std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    const std::string program = program_name(args);
    Declared d;
    declare(d, program);
    // No arguments at all counts as a usage error: the full help, but with code 2 and in the error
    // field.
    if (args.size() <= 1)
        return std::unexpected(CliExit{2, "", render_help(*d.app, program)});

    try {
        d.app->parse(parser_args(args));
    } catch (const CLI::CallForHelp&) {
        auto [cmd, path] = selected(*d.app, program);
        return std::unexpected(CliExit{0, render_help(*cmd, path), ""});
    } catch (const CLI::CallForVersion& v) {
        return std::unexpected(CliExit{0, std::string(v.what()) + "\n", ""});
    } catch (const CLI::ParseError& e) {
        auto [cmd, path] = selected(*d.app, program);
        std::string message = e.what();
        auto unparsed = d.app->remaining();
        // For a mistyped "conect" this names the word itself; once a command was recognised, the
        // parser's own message is kept.
        if (cmd == d.app.get() && !unparsed.empty()) {
            // No command word was recognised: name the first argument given.
            const std::string& first = unparsed.front();
            message = first.starts_with("-") ? fmt::format("unexpected argument '{}'", first)
                                             : fmt::format("unrecognized subcommand '{}'", first);
        }
        return std::unexpected(usage_error(*cmd, path, message));
    }

    auto [cmd, path] = selected(*d.app, program);
    // Must come before convert, which does not know the help command and would report it as
    // unrecognized.
    if (cmd == d.help)
        return std::unexpected(help_command(d, program));
    auto command = convert(*cmd);
    if (!command)
        return std::unexpected(usage_error(*cmd, path, command.error()));
    return Cli{std::move(*command)};
}

}  // namespace tolvane
