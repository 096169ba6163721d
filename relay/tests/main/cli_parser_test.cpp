/*
 * Calls the command-line parser in-process and checks both of its outcomes: a parsed command with
 * its option values, or an exit made of a status, standard output text and standard error text.
 * Help and version requests come back through the second path too, with status 0. Most tests go
 * through three helpers: parse() adds a program path, command() demands success and a given
 * command type, and exit_of() demands an exit. Messages and help pages are compared as text, so a
 * change of wording, default or option order in the parser has to be repeated here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/cli_parser.hpp"

namespace tolvane {
namespace {

// Puts a full path in front as the program name. The messages expected below say just
// "tolvane-relay", so they also depend on the directory part being dropped.
std::expected<Cli, CliExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/tolvane-relay");
    return parse_cli(args);
}

// Parses and returns the command as T. A failed parse or another command type is recorded as a
// test failure without ending the test, because the fatal gtest assertions need a function
// returning void; the caller then goes on with a default-constructed T, and its later expectations
// may fail as a consequence.
template <class T>
T command(std::vector<std::string> args) {
    auto cli = parse(args);
    if (!cli) {
        ADD_FAILURE() << "status " << cli.error().status << ": " << cli.error().err;
        return {};
    }
    if (!std::holds_alternative<T>(cli->command)) {
        ADD_FAILURE() << "wrong command";
        return {};
    }
    return std::get<T>(cli->command);
}

// Counterpart of command() for lines that end in an exit, whether through an error, help or
// version. If the line parses after all, it records a failure and returns an empty CliExit.
CliExit exit_of(std::vector<std::string> args) {
    auto cli = parse(args);
    if (cli) {
        ADD_FAILURE() << "parsed";
        return {};
    }
    return cli.error();
}

TEST(ParseCli, ListDevices) {
    auto cli = parse({"list-devices"});
    ASSERT_TRUE(cli);
    EXPECT_TRUE(std::holds_alternative<ListDevices>(cli->command));
    EXPECT_FALSE(command<ListDevices>({"list-devices"}).details);
    EXPECT_TRUE(command<ListDevices>({"list-devices", "--details"}).details);
}

// --stats wins over -v; without either there are no statistics, and
// --metrics-file and --wait-for-device stand on their own.
TEST(ParseCli, StatisticsAndServiceOptions) {
    struct Case {
        std::vector<std::string> extra;
        StatsFormat format;
    };
    // The last row gives both options: -v alone would select Text, but the explicit json decides.
    // A row with no extra arguments must give None.
    const Case cases[] = {
        {{}, StatsFormat::None},
        {{"-v"}, StatsFormat::Text},
        {{"--stats", "text"}, StatsFormat::Text},
        {{"--stats=json"}, StatsFormat::Json},
        {{"-v", "--stats", "json"}, StatsFormat::Json},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"connect"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(stats_format(command<Connect>(args)), c.format) << args.size();
        // Only the command word is swapped, so both commands have to resolve the same options to
        // the same format.
        args[0] = "connect-multicast";
        EXPECT_EQ(stats_format(command<ConnectMulticast>(args)), c.format) << args.size();
    }
    // Without their options the flags are off and the metrics path is absent, not an empty string.
    Connect plain = command<Connect>({"connect"});
    EXPECT_FALSE(plain.wait_for_device);
    EXPECT_FALSE(plain.adaptive);
    EXPECT_EQ(plain.metrics_file, std::nullopt);
    EXPECT_TRUE(command<Connect>({"connect", "--adaptive"}).adaptive);
    ConnectMulticast m = command<ConnectMulticast>(
        {"connect-multicast", "--wait-for-device", "--metrics-file", "/run/r.prom", "--adaptive"});
    EXPECT_TRUE(m.wait_for_device);
    EXPECT_TRUE(m.adaptive);
    EXPECT_EQ(m.metrics_file, "/run/r.prom");
}

TEST(ParseCli, ConnectDefaults) {
    // The default server and buffer also appear in the expected help text further down, so a
    // changed default needs an edit in both places.
    Connect c = command<Connect>({"connect"});
    EXPECT_EQ(c.server, "localhost:5005");
    // Absent is kept apart from empty: nullopt means that the option was not given, while an empty
    // value is stored as "".
    EXPECT_EQ(c.name, std::nullopt);
    EXPECT_EQ(c.device, std::nullopt);
    EXPECT_EQ(c.buffer_ms, 10u);
    EXPECT_FALSE(c.verbose);
}

TEST(ParseCli, ConnectMulticastDefaults) {
    ConnectMulticast m = command<ConnectMulticast>({"connect-multicast"});
    EXPECT_EQ(m.control_server, "localhost:19997");
    EXPECT_EQ(m.group_addr, "239.0.0.1");
    EXPECT_EQ(m.group_port, 5006);
    EXPECT_EQ(m.name, std::nullopt);
    EXPECT_EQ(m.device, std::nullopt);
    EXPECT_EQ(m.buffer_ms, 10u);
    EXPECT_FALSE(m.verbose);
}

TEST(ParseCli, ConnectValuesInBothSpellings) {
    // Mixes the spaced and the joined form on one line. 4294967295 is the largest value 32 bits
    // hold; one more is among the usage errors below.
    Connect c = command<Connect>({"connect", "--server", "127.0.0.1:6000", "--name=studio",
                                  "--device", "USB", "--buffer-ms=4294967295", "-v"});
    EXPECT_EQ(c.server, "127.0.0.1:6000");
    EXPECT_EQ(c.name, "studio");
    EXPECT_EQ(c.device, "USB");
    EXPECT_EQ(c.buffer_ms, 4294967295u);
    EXPECT_TRUE(c.verbose);
    EXPECT_TRUE(command<Connect>({"connect", "--verbose"}).verbose);
}

TEST(ParseCli, ConnectMulticastValues) {
    // The group address is taken as plain text: "not-an-address" parses, so whoever uses the value
    // has to be ready for one that is no address. Zero is accepted for both the port and the
    // buffer.
    ConnectMulticast m = command<ConnectMulticast>(
        {"connect-multicast", "--control-server", "127.0.0.1:1", "--group-addr", "not-an-address",
         "--group-port", "0", "--name", "r1", "--device=hdmi", "--buffer-ms", "0", "--verbose",
         "--source", "192.0.2.3"});
    EXPECT_EQ(m.control_server, "127.0.0.1:1");
    EXPECT_EQ(m.source, "192.0.2.3");
    EXPECT_EQ(command<ConnectMulticast>({"connect-multicast"}).source, std::nullopt);
    EXPECT_EQ(m.group_addr, "not-an-address");
    EXPECT_EQ(m.group_port, 0);
    EXPECT_EQ(m.name, "r1");
    EXPECT_EQ(m.device, "hdmi");
    EXPECT_EQ(m.buffer_ms, 0u);
    EXPECT_TRUE(m.verbose);
    // Upper end of the port range; 65536 is rejected in the usage cases.
    EXPECT_EQ(command<ConnectMulticast>({"connect-multicast", "--group-port", "65535"}).group_port,
              65535);
}

TEST(ParseCli, EmptyTextValuesArePresent) {
    // An empty value counts as given in both spellings, so the optional holds "" and not nullopt.
    // This is true of text options only: an empty --buffer-ms= is an error, since it holds no
    // number.
    Connect spaced = command<Connect>({"connect", "--name", "", "--device", ""});
    EXPECT_EQ(spaced.name, "");
    EXPECT_EQ(spaced.device, "");
    Connect joined = command<Connect>({"connect", "--name=", "--device="});
    EXPECT_EQ(joined.name, "");
    EXPECT_EQ(joined.device, "");
    // A value may itself start with a dash or hold '='.
    EXPECT_EQ(command<Connect>({"connect", "--name=--x=y"}).name, "--x=y");
    // In the spaced form the next argument is the value as a whole, so its '=' separates nothing.
    EXPECT_EQ(command<Connect>({"connect", "--name", "a=b"}).name, "a=b");
}

// `--buffer-ms auto[:MIN-MAX]`: a target the relay chooses within the
// bounds (decimals allowed), adaptive mode without --adaptive, and a device
// buffer for the upper bound; a number still means a fixed target.
TEST(ParseCli, BufferMsAutoChoosesTheTargetWithinBounds) {
    // For an automatic target, buffer_ms is the upper bound rounded up to a whole millisecond:
    // auto:2.5-7.5 gives 8, so the device buffer is never smaller than the bound. A plain number
    // leaves bounds empty and is used as it stands.
    struct Case {
        std::string value;
        std::optional<AutoBuffer> bounds;
        std::uint32_t buffer_ms;
    };
    // Plain "auto" stands for 2.5 to 200 ms. Equal bounds, as in auto:1-1, are allowed, and 500 is
    // the highest maximum accepted.
    const Case cases[] = {
        {"auto", AutoBuffer{2.5, 200.0}, 200},         {"auto:5-50", AutoBuffer{5.0, 50.0}, 50},
        {"auto:2.5-7.5", AutoBuffer{2.5, 7.5}, 8},     {"auto:1-1", AutoBuffer{1.0, 1.0}, 1},
        {"auto:20-500", AutoBuffer{20.0, 500.0}, 500}, {"20", std::nullopt, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // One command gets the spaced form and the other the joined form, so each row covers both
        // spellings.
        const Connect u = command<Connect>({"connect", "--buffer-ms", c.value});
        const ConnectMulticast m =
            command<ConnectMulticast>({"connect-multicast", "--buffer-ms=" + c.value});
        EXPECT_EQ(u.buffer_ms, c.buffer_ms);
        EXPECT_EQ(m.buffer_ms, c.buffer_ms);
        // No row passes --adaptive, so the flag can only come from the auto form; the fixed value
        // 20 must leave it off.
        EXPECT_EQ(u.adaptive, c.bounds.has_value());
        EXPECT_EQ(m.adaptive, c.bounds.has_value());
        for (const auto& got : {u.auto_buffer, m.auto_buffer}) {
            // Fatal on purpose: past this line a present result implies present expected bounds,
            // so reading c.bounds below is valid.
            ASSERT_EQ(got.has_value(), c.bounds.has_value());
            if (got) {
                // Exact comparison of floating-point values works here because the bounds in the
                // table, such as 2.5 and 7.5, have exact binary forms.
                EXPECT_EQ(got->min_ms, c.bounds->min_ms);
                EXPECT_EQ(got->max_ms, c.bounds->max_ms);
            }
        }
    }
    // Giving --adaptive along with auto is redundant but no conflict.
    const Connect both = command<Connect>({"connect", "--adaptive", "--buffer-ms", "auto"});
    EXPECT_TRUE(both.adaptive);
    EXPECT_TRUE(both.auto_buffer.has_value());
}

TEST(ParseCli, BufferMsAutoBadFormsAreUsageErrors) {
    // Each form breaks one part of the syntax or the range: 50-5 is reversed, 0-10 starts below 1,
    // 5-501 ends above 500, "auto:5" and "auto:5-" lack a maximum, and 1e2 uses an exponent. The
    // trailing space in "auto:5-50 " shows that the value is not trimmed first.
    for (const std::string value :
         {"auto:", "auto:50-5", "auto:0-10", "autox", "auto:5", "auto:-5-10", "auto:5-501",
          "auto:5-", "auto:5-1e2", "auto:5-50 ", "auto5-50"}) {
        for (const std::string cmd : {"connect", "connect-multicast"}) {
            const CliExit e = exit_of({cmd, "--buffer-ms", value});
            EXPECT_EQ(e.status, 2);
            EXPECT_EQ(e.out, "");
            // The whole message is compared: the rejected value is quoted unchanged, the accepted
            // forms are listed, and the usage line names the command that was being parsed.
            EXPECT_EQ(e.err,
                      "error: invalid value '" + value +
                          "' for '--buffer-ms <BUFFER_MS>': expected a whole number of "
                          "milliseconds, auto, or auto:MIN-MAX with 1 <= MIN <= MAX <= 500\n\n"
                          "Usage: tolvane-relay " +
                          cmd + " [OPTIONS]\n\nFor more information, try '--help'.\n");
        }
    }
}

// One rejected command line and a piece of text its message must contain. The piece is a
// substring, so a row can pin the full wording or just the name of the offending argument.
struct UsageCase {
    std::vector<std::string> args;
    std::string error_part;
};

class UsageError : public ::testing::TestWithParam<UsageCase> {};

// Checks the frame that all usage errors share, whatever the cause: status 2, nothing on standard
// output, an "error: " start, a usage line and the closing hint. Only error_part varies from row
// to row.
TEST_P(UsageError, GoesToStandardErrorWithUsageAndStatusTwo) {
    CliExit e = exit_of(GetParam().args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
    EXPECT_NE(e.err.find(GetParam().error_part), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("\nUsage: tolvane-relay"), std::string::npos) << e.err;
    EXPECT_TRUE(e.err.ends_with("For more information, try '--help'.\n")) << e.err;
}

// Numbers must be plain decimal digits: a sign, surrounding spaces, 0x10 and 1e3 are refused, and
// so are values too large for 32 or even 64 bits, which must not wrap around. A repeated option is
// an error even if the value is the same, and -vv counts as two uses of --verbose. Options placed
// before the command are rejected as well. Bad UTF-8 is covered by a stray byte, an overlong '/'
// (C0 AF) and a surrogate (ED A0 80).
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    ::testing::Values(
        UsageCase{{"play"}, "unrecognized subcommand 'play'"},
        UsageCase{{"--bogus"}, "unexpected argument '--bogus'"},
        UsageCase{{"connect", "--bogus"}, "--bogus"}, UsageCase{{"connect", "extra"}, "extra"},
        UsageCase{{"connect", "list-devices"}, "list-devices"},
        UsageCase{{"list-devices", "--verbose"}, "--verbose"},
        UsageCase{{"connect", "--server"}, "--server"},
        UsageCase{{"connect", "--buffer-ms"}, "--buffer-ms"},
        UsageCase{{"connect", "--buffer-ms", "-1"}, "--buffer-ms"},
        UsageCase{{"connect", "--buffer-ms=-1"},
                  "invalid value '-1' for '--buffer-ms <BUFFER_MS>'"},
        UsageCase{{"connect", "--buffer-ms", "4294967296"}, "invalid value '4294967296'"},
        UsageCase{{"connect", "--buffer-ms", "99999999999999999999999"}, "invalid value"},
        UsageCase{{"connect", "--buffer-ms", "1.5"}, "invalid value '1.5'"},
        UsageCase{{"connect", "--buffer-ms", "+5"}, "invalid value '+5'"},
        UsageCase{{"connect", "--buffer-ms", " 5"}, "invalid value ' 5'"},
        UsageCase{{"connect", "--buffer-ms", "5 "}, "invalid value '5 '"},
        UsageCase{{"connect", "--buffer-ms", "0x10"}, "invalid value '0x10'"},
        UsageCase{{"connect", "--buffer-ms", "1e3"}, "invalid value '1e3'"},
        UsageCase{{"connect", "--buffer-ms="}, "invalid value ''"},
        UsageCase{{"connect-multicast", "--group-port", "65536"},
                  "invalid value '65536' for '--group-port <GROUP_PORT>'"},
        UsageCase{{"connect-multicast", "--group-port", "-0"}, "invalid value '-0'"},
        UsageCase{{"connect", "-v", "-v"}, "'--verbose' cannot be used multiple times"},
        UsageCase{{"connect", "-vv"}, "'--verbose' cannot be used multiple times"},
        UsageCase{{"connect", "--verbose", "-v"}, "'--verbose' cannot be used multiple times"},
        UsageCase{{"connect", "--verbose=false"}, "verbose"},
        UsageCase{{"connect", "--name", "a", "--name", "b"},
                  "'--name <NAME>' cannot be used multiple times"},
        UsageCase{{"connect-multicast", "--buffer-ms", "1", "--buffer-ms=1"},
                  "'--buffer-ms <BUFFER_MS>' cannot be used multiple times"},
        UsageCase{{"--verbose", "connect"}, "--verbose"},
        UsageCase{{"--buffer-ms", "5", "connect"}, "--buffer-ms"},
        UsageCase{{"connect", "--version"}, "--version"}, UsageCase{{"connect", "-V"}, "-V"},
        UsageCase{{"connect", "--name", "bad\xff"}, "'--name <NAME>': not valid UTF-8"},
        UsageCase{{"connect", "--device=\xC0\xAF"}, "'--device <DEVICE>': not valid UTF-8"},
        UsageCase{{"connect", "--server", "\xED\xA0\x80:5005"}, "not valid UTF-8"},
        UsageCase{{"connect-multicast", "--group-addr", "\xff"}, "not valid UTF-8"},
        UsageCase{{"connect-multicast", "--control-server", "\xff"}, "not valid UTF-8"},
        UsageCase{{"connect", "--stats", "xml"},
                  "invalid value 'xml' for '--stats <FORMAT>': expected text or json"},
        UsageCase{{"connect", "--stats", "JSON"}, "invalid value 'JSON'"},
        UsageCase{{"connect", "--stats"}, "--stats"},
        UsageCase{{"connect-multicast", "--wait-for-device", "--wait-for-device"},
                  "'--wait-for-device' cannot be used multiple times"},
        UsageCase{{"list-devices", "--details", "--details"}, "cannot be used multiple times"},
        UsageCase{{"list-devices", "--stats", "json"}, "--stats"},
        UsageCase{{"help", "play"}, "unrecognized subcommand 'play'"},
        UsageCase{{"help", "connect", "list-devices"}, "unrecognized subcommand 'list-devices'"}));

TEST(ParseCli, UsageLineNamesTheCommand) {
    // Once a command is recognised, the usage line is the one for that command. "play" never
    // becomes a command, so its error falls back to the general form. The newline in the searched
    // text makes sure that nothing follows on that line.
    EXPECT_NE(exit_of({"connect", "--bogus"}).err.find("Usage: tolvane-relay connect [OPTIONS]\n"),
              std::string::npos);
    EXPECT_NE(exit_of({"play"}).err.find("Usage: tolvane-relay <COMMAND>\n"), std::string::npos);
}

TEST(ParseCli, ProgramIsNamedByTheLastPathComponent) {
    // Calls parse_cli directly, because parse() would put its own program path in front.
    auto cli = parse_cli({"./build/relay-copy", "connect", "--bogus"});
    ASSERT_FALSE(cli);
    EXPECT_NE(cli.error().err.find("Usage: relay-copy connect [OPTIONS]"), std::string::npos);
    auto help = parse_cli({"relay-copy", "--help"});
    // Help is no fault, but it ends the run, so it arrives in the error branch of the result with
    // its text in out.
    ASSERT_FALSE(help);
    EXPECT_NE(help.error().out.find("Usage: relay-copy <COMMAND>"), std::string::npos);
    // The version line always carries the command name.
    auto version = parse_cli({"/x/relay-copy", "-V"});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().out, "tolvane-relay 0.1.0\n");
}

TEST(ParseCli, NoArgumentsShowsTopLevelHelpOnStandardError) {
    CliExit e = exit_of({});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    // The same text as --help, moved to the other stream and paired with status 2, so a script
    // that forgot its arguments sees a failure.
    EXPECT_EQ(e.err, exit_of({"--help"}).out);
}

TEST(ParseCli, VersionAtTopLevelOnly) {
    // As options of a command, both spellings are usage errors; the table above has a row for
    // each.
    for (auto flag : {"-V", "--version"}) {
        CliExit e = exit_of({flag});
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, "tolvane-relay 0.1.0\n");
        EXPECT_EQ(e.err, "");
    }
}

TEST(ParseCli, TopLevelHelpListsCommandsInOrder) {
    CliExit e = exit_of({"-h"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    // The comparison is exact, spaces and order included. Neighbouring literals are joined by the
    // compiler, so a line of output ends only at \n: the text broken after "per-relay delay "
    // continues on the same line with "control".
    EXPECT_EQ(e.out,
              "Low-latency UDP audio receiver for the Tolvane broadcaster\n"
              "\n"
              "Usage: tolvane-relay <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  list-devices       List available audio output devices\n"
              "  connect            Connect to a broadcaster server and start playback\n"
              "  connect-multicast  Receive audio from a multicast group with per-relay delay "
              "control\n"
              "  help               Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "  -h, --help     Print help\n"
              "  -V, --version  Print version\n");
    // The bare help command prints the same page as -h.
    EXPECT_EQ(exit_of({"help"}).out, e.out);
}

TEST(ParseCli, ConnectHelpShowsOptionsWithDefaults) {
    CliExit e = exit_of({"connect", "--help"});
    EXPECT_EQ(e.status, 0);
    // Descriptions start two spaces after the longest option, here --buffer-ms <BUFFER_MS>. A
    // longer option added to the command would shift the whole column and with it every line of
    // this text.
    EXPECT_EQ(e.out,
              "Connect to a broadcaster server and start playback\n"
              "\n"
              "Usage: tolvane-relay connect [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --server <SERVER>        Server address (host:port) [default: "
              "localhost:5005]\n"
              "      --name <NAME>            Human-readable label shown in server logs\n"
              "      --device <DEVICE>        Output device name (substring match). Default: "
              "system default\n"
              "      --buffer-ms <BUFFER_MS>  Jitter buffer target (milliseconds). Lower = less "
              "latency, more risk of underruns [default: 10]\n"
              "      --adaptive               Hold latency at the target: concealment, drift "
              "compensation\n"
              "  -v, --verbose                Print 1 Hz stats line\n"
              "      --wait-for-device        Before registering, wait (checking every 2 s) "
              "until the output device is there\n"
              "      --stats <FORMAT>         Print statistics once a second on standard output: "
              "text (the verbose line) or json (one object per line)\n"
              "      --metrics-file <PATH>    Rewrite a Prometheus text-format file of the "
              "statistics every second\n"
              "  -h, --help                   Print help\n");
    // The help command, --help and -h have to give one identical page.
    EXPECT_EQ(exit_of({"help", "connect"}).out, e.out);
    EXPECT_EQ(exit_of({"connect", "-h"}).out, e.out);
}

TEST(ParseCli, ConnectMulticastHelpShowsOptionsWithDefaults) {
    CliExit e = exit_of({"help", "connect-multicast"});
    EXPECT_EQ(e.status, 0);
    // The column is wider than for connect because --control-server <CONTROL_SERVER> is the
    // longest entry. Options that both commands share are spelled out on each page, and the
    // wording of --buffer-ms, --name and --device differs between the two.
    EXPECT_EQ(e.out,
              "Receive audio from a multicast group with per-relay delay control\n"
              "\n"
              "Usage: tolvane-relay connect-multicast [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --control-server <CONTROL_SERVER>  Mixer control-plane address (host:port, "
              "e.g., \"mixer.local:19997\") [default: localhost:19997]\n"
              "      --group-addr <GROUP_ADDR>          Multicast group address (IPv4) [default: "
              "239.0.0.1]\n"
              "      --group-port <GROUP_PORT>          Multicast audio port [default: 5006]\n"
              "      --source <SOURCE>                  Accept audio only from this sender (IPv4 "
              "address; source-specific join)\n"
              "      --name <NAME>                      Human-readable name shown in mixer UI "
              "(defaults to hostname)\n"
              "      --device <DEVICE>                  Output device name (substring match, or "
              "omit for default)\n"
              "      --buffer-ms <BUFFER_MS>            Jitter buffer target in milliseconds "
              "[default: 10]\n"
              "      --adaptive                         Hold latency at the target: "
              "concealment, drift compensation\n"
              "  -v, --verbose                          Print 1 Hz stats line\n"
              "      --wait-for-device                  Before registering, wait (checking "
              "every 2 s) until the output device is there\n"
              "      --stats <FORMAT>                   Print statistics once a second on "
              "standard output: text (the verbose line) or json (one object per line)\n"
              "      --metrics-file <PATH>              Rewrite a Prometheus text-format file of "
              "the statistics every second\n"
              "  -h, --help                             Print help\n");
    // The page above came from the help command; -h after the command must match it.
    EXPECT_EQ(exit_of({"connect-multicast", "-h"}).out, e.out);
}

TEST(ParseCli, HelpWinsOverOtherProblemsOnTheLine) {
    // The value x would be a usage error with status 2 if it stood alone. Because --help comes
    // after it, the parser may not settle on the first problem before it knows whether help is
    // asked for later on the line.
    CliExit e = exit_of({"connect", "--buffer-ms", "x", "--help"});
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.out.starts_with("Connect to a broadcaster server")) << e.out;
    EXPECT_EQ(exit_of({"list-devices", "--help"}).status, 0);
    // The help command is itself a valid topic and has its own usage line, with a repeatable
    // optional argument.
    EXPECT_NE(exit_of({"help", "help"}).out.find("Usage: tolvane-relay help [COMMAND]..."),
              std::string::npos);
}

}  // namespace
}  // namespace tolvane
