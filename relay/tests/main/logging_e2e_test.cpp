/*
 * Runs the relay binary as a child process with chosen arguments and environment, then checks its
 * exit status and its standard error, in full where the output is fixed. Tests that need live log
 * records point `connect` at a closed loopback port, which yields an info line and then a warning
 * without any server. The capturing helpers wait for that warning's text, kill the child, which
 * would otherwise keep retrying, and hand back what was written. Standard error goes to the
 * Process helper, to a file of known device and inode for the journal tests, or to a
 * pseudo-terminal for automatic styling.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this; run_with_stderr_file copies the inherited
// variables from it.
extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::relay_binary;

// The value splits at the comma: `info` is accepted and only `a=b=c`, with its second equals sign,
// is named in the warning. Status 0 and the normal version line show that a bad directive never
// stops the command.
TEST(LoggingE2e, UnparsableDirectiveIsReportedAndSkipped) {
    Process p = Process::run(relay_binary(), {"--version"}, {{"TOLVANE_LOG", "info,a=b=c"}});
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.err(), "warning: invalid logging spec 'a=b=c', ignoring it\n");
    EXPECT_EQ(p.out(), "tolvane-relay 0.1.0\n");

    // A second slash spoils the value as a whole, so the warning quotes all of it and not one
    // directive.
    Process slashes = Process::run(relay_binary(), {"--version"}, {{"TOLVANE_LOG", "info/a/b"}});
    EXPECT_EQ(slashes.err(),
              "warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it\n");
}

// A pattern that once overflowed the regex compiler's stack.
TEST(LoggingE2e, DeepRegexFilterIsRefusedNotCompiled) {
    // The pattern after the slash is 50,000 characters long, so the length limit of 1000 refuses
    // it before its nesting matters.
    const std::string deep = "info/" + std::string(25000, '(') + std::string(25000, ')');
    Process p = Process::run(relay_binary(), {"--version"}, {{"TOLVANE_LOG", deep}});
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.err(),
              "warning: invalid regex filter - pattern longer than 1000 characters, ignoring it\n");
    EXPECT_EQ(p.out(), "tolvane-relay 0.1.0\n");

    // At 202 characters this passes the length limit, so the refusal can only come from the depth
    // limit, which 101 open groups exceed by one.
    const std::string nested = "info/" + std::string(101, '(') + std::string(101, ')');
    Process q = Process::run(relay_binary(), {"--version"}, {{"TOLVANE_LOG", nested}});
    EXPECT_EQ(q.status(), 0);
    EXPECT_EQ(
        q.err(),
        "warning: invalid regex filter - groups nested deeper than 100 levels, ignoring it\n");
}

// A failed command's report is the last thing on standard error; status 1.
TEST(LoggingE2e, FailedCommandPrintsTheErrorReport) {
    // The control server address is well formed, so the last octet, 256 where 255 is the maximum,
    // is what fails. Standard output must stay empty, as the report belongs on standard error
    // alone.
    Process multicast = Process::run(
        relay_binary(),
        {"connect-multicast", "--control-server", "127.0.0.1:19997", "--group-addr", "239.0.0.256"},
        {}, 10s);
    EXPECT_EQ(multicast.status(), 1);
    EXPECT_EQ(multicast.out(), "");
    EXPECT_EQ(multicast.err(),
              "Error: invalid group address: 239.0.0.256\n\nCaused by:\n"
              "    invalid IPv4 address syntax\n");

    // Port 99999 is above 65535, so the address fails to parse and nothing is ever sent.
    Process connect =
        Process::run(relay_binary(), {"connect", "--server", "127.0.0.1:99999"}, {}, 10s);
    EXPECT_EQ(connect.status(), 1);
    EXPECT_EQ(connect.out(), "");
    EXPECT_EQ(connect.err(),
              "Error: resolving 127.0.0.1:99999\n\nCaused by:\n    invalid port value\n");
}

// A loopback UDP port with nothing behind it: `connect` logs its server line
// (info, tolvane_relay), then a refused registration receive (warn,
// tolvane_relay::net), at once and again every retry.
std::string closed_port_server() {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port passed to bind is 0 and the kernel picks a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname must follow a successful bind: it overwrites the same struct with the port the
    // kernel chose, still in network byte order.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("bind failed");
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The helpers stop waiting when this text shows, so it has to match the relay's wording exactly;
// otherwise each of them runs to its 5 s limit. It must also stay free of escape codes in styled
// output, or the terminal helper would miss it.
constexpr std::string_view kRefused = "register recv: Connection refused";

// Splits at newlines and drops them. A final newline adds no empty element, but blank lines inside
// the text are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // Without a further newline, nl is npos and the count is huge; substr cuts it to the end
        // of the text, so an unfinished last line is kept.
        out.push_back(text.substr(start, nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// "[2025-03-01T10:15:42Z " followed by `rest`.
bool is_record(const std::string& line, const std::string& rest) {
    // Each `d` stands for one digit and every other character for itself. The shape is 22
    // characters long, so `rest` is compared with the line from index 22 on.
    constexpr std::string_view shape = "[dddd-dd-ddTdd:dd:ddZ ";
    // The length is tested first because substr throws when its start lies past the end of the
    // line.
    if (line.size() < shape.size() || line.substr(shape.size()) != rest)
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The cast matters: isdigit is undefined for negative values, which a plain char holding a
        // UTF-8 byte can have.
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

// Runs `connect` against a closed port until the refused warning shows (or
// 5 s) and returns standard error.
std::string connect_log(const testing::EnvChanges& env) {
    // The outcome of the wait is not reported. After a timeout the text so far is returned, so
    // callers have to check for kRefused themselves before they rely on something being absent.
    const std::string server = closed_port_server();
    Process p = Process::start(relay_binary(), {"connect", "--server", server, "--name", "t"}, env);
    p.wait_for_err(kRefused, 5s);
    p.signal(SIGKILL);
    p.wait(5s);
    return p.err();
}

// The unset variable selects the built-in filter, and style `never` keeps escape codes out, so
// whole lines can be compared. Levels are padded to five characters, hence two spaces after INFO
// and WARN.
TEST(LoggingE2e, DefaultFilterShowsTheProgramsInfoInTheRecordLayout) {
    const std::string server = closed_port_server();
    Process p = Process::start(relay_binary(), {"connect", "--server", server},
                               {{"TOLVANE_LOG", std::nullopt}, {"TOLVANE_LOG_STYLE", "never"}});
    ASSERT_TRUE(p.wait_for_err(kRefused, 5s)) << p.err();
    p.signal(SIGKILL);
    p.wait(5s);
    auto got = lines(p.err());
    // A lower bound, since a retry may have added another warning before the kill; it also guards
    // the indexing below.
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(is_record(got[0], "INFO  tolvane_relay] server: " + server + " → " + server))
        << got[0];
    EXPECT_TRUE(is_record(got[1], "WARN  tolvane_relay::net] register recv: Connection refused"))
        << got[1];
}

// The server line is logged before the refused warning. Once the warning has been seen, a missing
// server line therefore means that it was filtered out, not that the relay was stopped too early.
TEST(LoggingE2e, FilterDirectivesChooseTheLines) {
    // Target prefix with a level: only the net warnings, not the entry's info.
    std::string net_only = connect_log({{"TOLVANE_LOG", "tolvane_relay::net=warn"}});
    EXPECT_NE(net_only.find(kRefused), std::string::npos) << net_only;
    EXPECT_EQ(net_only.find("server: "), std::string::npos) << net_only;

    // A bare level for everything.
    std::string warn = connect_log({{"TOLVANE_LOG", "warn"}});
    EXPECT_NE(warn.find(kRefused), std::string::npos) << warn;
    EXPECT_EQ(warn.find(" INFO "), std::string::npos) << warn;

    // A pattern keeps only matching messages.
    std::string pattern = connect_log({{"TOLVANE_LOG", "info/refused"}});
    EXPECT_NE(pattern.find(kRefused), std::string::npos) << pattern;
    EXPECT_EQ(pattern.find("server: "), std::string::npos) << pattern;

    // A bad directive is reported; the rest still applies.
    std::string bad = connect_log({{"TOLVANE_LOG", "info,x=y=z"}});
    // Complaints about the filter come ahead of the first log record, so they can be matched at
    // the very start.
    EXPECT_TRUE(bad.starts_with("warning: invalid logging spec 'x=y=z', ignoring it\n")) << bad;
    EXPECT_NE(bad.find("server: "), std::string::npos) << bad;

    // So is a mistyped level, which no longer silences everything.
    std::string typo = connect_log({{"TOLVANE_LOG", "dbug,warn"}});
    EXPECT_TRUE(typo.starts_with("warning: unknown log filter directive 'dbug', ignoring it\n"))
        << typo;
    EXPECT_NE(typo.find(kRefused), std::string::npos) << typo;
}

// Comparing the entire output is what proves the single report: a repeated warning would fail it.
TEST(LoggingE2e, MistypedLevelAloneIsReportedOnce) {
    Process p = Process::run(relay_binary(), {"--version"}, {{"TOLVANE_LOG", "dbug"}});
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.err(), "warning: unknown log filter directive 'dbug', ignoring it\n");
}

// Runs the relay with `args` and standard error on a file of its own, the
// environment changed by `env_for` given that file's "DEV:INODE", and returns
// standard error once the relay has ended or `until` shows in it (at most
// 5 s); a relay still running then is killed.
std::string run_with_stderr_file(
    const std::vector<std::string>& args,
    const std::function<testing::EnvChanges(const std::string&)>& env_for,
    std::optional<std::string_view> until = std::nullopt) {
    testing::TempDir dir;
    const std::string path = dir.file("stderr").string();
    // Close-on-exec applies to this descriptor only. The copy that dup2 makes as descriptor 2 does
    // not inherit the flag, so it survives the exec.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0)
        throw std::runtime_error("cannot create " + path);
    // The identity exists only once the file does, which is why the caller passes a function and
    // not a finished environment.
    const testing::EnvChanges env =
        env_for(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));

    std::vector<std::string> argv_s{relay_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const auto argv = testing::exec_array(argv_s);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        // Leaves out each variable that `env` mentions, whether it is to be set or removed. The
        // next loop adds back those with a value, so none appears twice and a nullopt entry ends
        // up unset.
        if (!env.contains(std::string(kv.substr(0, kv.find('=')))))
            env_s.emplace_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v)
            env_s.push_back(k + "=" + *v);
    const auto envp = testing::exec_array(env_s);

    // The argument and environment arrays are built before the fork, so the child has only system
    // calls left to make. If the exec fails, _exit ends it without running the test program's exit
    // handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(file.get(), 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Records that waitpid has already collected the child. After that its pid may belong to
    // another process, so it must be neither killed nor waited for again.
    bool reaped = false;
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!reaped && !seen && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
        // Without `until` this stays false, and the loop ends only by the child's exit or the
        // deadline.
        seen = until && testing::read_file(path).find(*until) != std::string::npos;
    }
    if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Read again after the child is gone, so that output written since the last poll is included.
    return testing::read_file(path);
}

// `connect` against `server`, a closed port, until the refused warning shows.
std::string connect_with_stderr_file(
    const std::string& server,
    const std::function<testing::EnvChanges(const std::string&)>& env_for) {
    return run_with_stderr_file({"connect", "--server", server}, env_for, kRefused);
}

// JOURNAL_STREAM carries the device and inode of the relay's own standard error, so it prefixes
// each line with a syslog priority: 4 for warning, 6 for informational. The complaint about
// `x=y=z` is prefixed like the log records, and substr(3) strips the prefix before the usual
// layout check.
TEST(LoggingE2e, JournalStreamGetsSyslogPriorities) {
    const std::string server = closed_port_server();
    auto journal = lines(connect_with_stderr_file(server, [](const std::string& id) {
        return testing::EnvChanges{
            {"JOURNAL_STREAM", id}, {"TOLVANE_LOG", "info,x=y=z"}, {"TOLVANE_LOG_STYLE", "never"}};
    }));
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[0], "<4>warning: invalid logging spec 'x=y=z', ignoring it");
    EXPECT_TRUE(
        journal[1].starts_with("<6>") &&
        is_record(journal[1].substr(3), "INFO  tolvane_relay] server: " + server + " → " + server))
        << journal[1];
    EXPECT_TRUE(journal[2].starts_with("<4>") &&
                is_record(journal[2].substr(3),
                          "WARN  tolvane_relay::net] register recv: Connection refused"))
        << journal[2];

    // JOURNAL_STREAM naming another file (standard error was redirected):
    // the plain layout.
    for (auto other : {std::string("0:0"), std::string("garbage")}) {
        // With the default filter and no bad directive, index 0 is the server line and index 1 the
        // warning. is_record matches from the first character, so a leftover "<4>" would fail it.
        auto plain = lines(connect_with_stderr_file(server, [&](const std::string&) {
            return testing::EnvChanges{{"JOURNAL_STREAM", other}, {"TOLVANE_LOG", std::nullopt}};
        }));
        ASSERT_GE(plain.size(), 2u) << other;
        EXPECT_TRUE(
            is_record(plain[1], "WARN  tolvane_relay::net] register recv: Connection refused"))
            << plain[1];
    }
    // Keeps the device and raises the inode by one, for example "2049:77" to "2049:78". A relay
    // that compared only the device would wrongly add prefixes here.
    auto same_device = lines(connect_with_stderr_file(server, [](const std::string& id) {
        const auto colon = id.find(':');
        const std::string other_inode =
            id.substr(0, colon + 1) + std::to_string(std::stoull(id.substr(colon + 1)) + 1);
        return testing::EnvChanges{{"JOURNAL_STREAM", other_inode}, {"TOLVANE_LOG", std::nullopt}};
    }));
    ASSERT_GE(same_device.size(), 2u);
    EXPECT_TRUE(same_device[0].starts_with("[")) << same_device[0];
}

// With standard error on the journal, what ends the process in failure (the
// error report, a usage error) is filed at error priority, every line of it.
TEST(LoggingE2e, FatalReportsOnTheJournalStreamAreErrors) {
    auto on_journal = [](const std::string& id) {
        return testing::EnvChanges{{"JOURNAL_STREAM", id}, {"TOLVANE_LOG", std::nullopt}};
    };
    // No `until` is passed, because the command ends by itself. The blank line of the report needs
    // its prefix too, as the journal files each line separately.
    EXPECT_EQ(run_with_stderr_file({"connect", "--server", "127.0.0.1:99999"}, on_journal),
              "<3>Error: resolving 127.0.0.1:99999\n<3>\n<3>Caused by:\n"
              "<3>    invalid port value\n");
    // `x` is not a number, so argument parsing fails and prints a usage error of several lines.
    const auto usage = lines(run_with_stderr_file({"connect", "--buffer-ms", "x"}, on_journal));
    ASSERT_GE(usage.size(), 3u);
    EXPECT_TRUE(usage[0].starts_with("<3>error: ")) << usage[0];
    for (const auto& line : usage)
        EXPECT_TRUE(line.starts_with("<3>")) << line;
}

// A device whose configuration alsa-lib rejects makes the audio layer log
// alsa-lib's complaints at debug level under its own target.
TEST(LoggingE2e, DebugShowsTheAudioLayersDebugLines) {
    // The device is broken on purpose, yet listing must still end with status 0; the complaints
    // are diagnostics and not failures.
    testing::SinkDevice broken{.name = "broken_dev", .description = "Fails to open"};
    broken.formats = {"NO_SUCH_FORMAT"};
    testing::AlsaTestConfig alsa({broken});
    auto env = alsa.env();
    env["TOLVANE_LOG_STYLE"] = "never";

    env["TOLVANE_LOG"] = "debug";
    Process debug = Process::run(relay_binary(), {"list-devices"}, env);
    EXPECT_EQ(debug.status(), 0) << debug.err();
    EXPECT_NE(debug.err().find(" DEBUG tolvane_alsa] "), std::string::npos) << debug.err();

    // Same device and environment except for the filter, so the empty output shows that the
    // default level hides those lines.
    env["TOLVANE_LOG"] = std::nullopt;
    Process quiet = Process::run(relay_binary(), {"list-devices"}, env);
    EXPECT_EQ(quiet.status(), 0);
    EXPECT_EQ(quiet.err(), "");
}

TEST(LoggingE2e, EmptyFilterShowsErrorsOnly) {
    const std::string server = closed_port_server();
    Process p =
        Process::start(relay_binary(), {"connect", "--server", server}, {{"TOLVANE_LOG", ""}});
    // Long enough for the first tries, which would log at once.
    EXPECT_FALSE(p.wait_for_err("]", 1500ms)) << p.err();
    p.signal(SIGKILL);
    p.wait(5s);
    EXPECT_EQ(p.err(), "");
}

// The codes are ANSI sequences: 2 dims, 33 is yellow and 0 resets. The padding of the level lies
// inside the coloured part, so "WARN " is matched with its space.
TEST(LoggingE2e, StyleAlwaysColoursEvenIntoAFile) {
    std::string styled = connect_log({{"TOLVANE_LOG_STYLE", "always"}});
    EXPECT_NE(styled.find("\x1b[2m[\x1b[0m"), std::string::npos) << styled;
    EXPECT_NE(styled.find("\x1b[33mWARN \x1b[0m"), std::string::npos) << styled;
    std::string automatic = connect_log({});
    EXPECT_NE(automatic.find(kRefused), std::string::npos);
    EXPECT_EQ(automatic.find('\x1b'), std::string::npos) << automatic;
}

// Runs `connect` with standard error on a terminal and returns what the
// terminal received once the refused warning shows (or after 5 s).
std::string connect_on_terminal(std::optional<std::string> style,
                                std::optional<std::string> no_color = std::nullopt) {
    // Both ends are handed to UniqueFd right after openpty succeeds, so a later exception cannot
    // leak them.
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    UniqueFd master_fd(master);
    UniqueFd slave_fd(slave);
    std::vector<std::string> argv_s{relay_binary(), "connect", "--server", closed_port_server()};
    const auto argv = tolvane::testing::exec_array(argv_s);

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TERM", "xterm", 1);
        ::unsetenv("TOLVANE_LOG");
        ::unsetenv("JOURNAL_STREAM");
        // An absent value unsets the variable instead of leaving it alone, so the settings of
        // whoever runs the tests cannot change the result. The same goes for the style below.
        if (no_color)
            ::setenv("NO_COLOR", no_color->c_str(), 1);
        else
            ::unsetenv("NO_COLOR");
        if (style)
            ::setenv("TOLVANE_LOG_STYLE", style->c_str(), 1);
        else
            ::unsetenv("TOLVANE_LOG_STYLE");
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(slave, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent gives up its copy of the terminal end; while it held one, reading the master
    // would not report that the child had gone.
    slave_fd.reset();
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.find(kRefused) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master_fd.get(), POLLIN, 0};
        // The 100 ms limit returns control to the loop so that the deadline is checked even when
        // nothing arrives.
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[1024];
        ssize_t n = ::read(master_fd.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        // The search covers the accumulated text because the marker may be split between two
        // reads.
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The terminal turns each newline into carriage return and newline, so callers look for
    // substrings and do not compare whole lines.
    return got;
}

// The warning is asserted first each time; otherwise a child that printed nothing would pass the
// check for no escape codes.
TEST(LoggingE2e, TerminalIsStyledOnAutoButNotOnNever) {
    std::string automatic = connect_on_terminal(std::nullopt);
    ASSERT_NE(automatic.find(kRefused), std::string::npos) << automatic;
    EXPECT_NE(automatic.find("\x1b[32mINFO \x1b[0m"), std::string::npos) << automatic;

    std::string never = connect_on_terminal("never");
    ASSERT_NE(never.find(kRefused), std::string::npos) << never;
    EXPECT_EQ(never.find('\x1b'), std::string::npos) << never;
}

// NO_COLOR turns auto styling off; an explicit "always" still styles.
TEST(LoggingE2e, NoColorUnstylesAutoOnly) {
    std::string automatic = connect_on_terminal(std::nullopt, "1");
    ASSERT_NE(automatic.find(kRefused), std::string::npos) << automatic;
    EXPECT_EQ(automatic.find('\x1b'), std::string::npos) << automatic;

    std::string empty = connect_on_terminal("auto", "");
    ASSERT_NE(empty.find(kRefused), std::string::npos) << empty;
    EXPECT_NE(empty.find("\x1b[32mINFO \x1b[0m"), std::string::npos) << empty;

    // The same NO_COLOR value as in the first case, so only the explicit style can account for the
    // colour.
    std::string always = connect_on_terminal("always", "1");
    ASSERT_NE(always.find(kRefused), std::string::npos) << always;
    EXPECT_NE(always.find("\x1b[32mINFO \x1b[0m"), std::string::npos) << always;
}

}  // namespace
}  // namespace tolvane
