/*
 * Checks what the logger puts out, from the text of one line to the bytes that arrive on a
 * descriptor. format_line is tested directly with a fixed time stamp. For Logger, a test passes in
 * one end of a socket pair or a pseudo-terminal, and with the socket pair it reads the written
 * packets back from the other end. The settings decide on the filter, on colour and on the
 * priority prefix for the journal. The last test turns to the process-wide logger and shows that a
 * suppressed call does not even format its arguments.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/unique_fd.hpp"

namespace tolvane::log {
namespace {

constexpr long long kStamp = 1740824142;  // 2025-03-01T10:15:42Z

TEST(FormatLine, PlainLayout) {
    // Level names are padded to five characters so that the targets line up: INFO and WARN get an
    // extra space, ERROR, DEBUG and TRACE do not.
    EXPECT_EQ(format_line(Level::Info, kNet, "msg", kStamp, false),
              "[2025-03-01T10:15:42Z INFO  tolvane_relay::net] msg\n");
    EXPECT_EQ(format_line(Level::Warn, kMain, "w", kStamp, false),
              "[2025-03-01T10:15:42Z WARN  tolvane_relay] w\n");
    // A stamp of 0 is the Unix epoch, written in UTC like the others.
    EXPECT_EQ(format_line(Level::Error, kAudio, "", 0, false),
              "[1970-01-01T00:00:00Z ERROR tolvane_relay::audio] \n");
    EXPECT_EQ(format_line(Level::Debug, kControl, "d", kStamp, false),
              "[2025-03-01T10:15:42Z DEBUG tolvane_relay::control] d\n");
    EXPECT_EQ(format_line(Level::Trace, kAlsaLayer, "t", kStamp, false),
              "[2025-03-01T10:15:42Z TRACE tolvane_alsa] t\n");
}

TEST(FormatLine, ContinuationLinesAreIndented) {
    // The blank third line gets its four spaces as well, so in plain output a line that starts
    // with "[" at the margin begins a record.
    EXPECT_EQ(format_line(Level::Info, kMain, "first\nsecond\n\nlast", kStamp, false),
              "[2025-03-01T10:15:42Z INFO  tolvane_relay] first\n"
              "    second\n"
              "    \n"
              "    last\n");
}

TEST(FormatLine, StyledColoursLevelAndDimsBrackets) {
    const std::string dim_open = "\x1b[2m[\x1b[0m";
    const std::string dim_close = "\x1b[2m]\x1b[0m";
    // The padding space of "INFO " lies inside the coloured part, and a reset ends each style
    // before the next text begins.
    EXPECT_EQ(format_line(Level::Info, kNet, "msg", kStamp, true),
              dim_open + "2025-03-01T10:15:42Z \x1b[32mINFO \x1b[0m tolvane_relay::net" +
                  dim_close + " msg\n");
    EXPECT_NE(format_line(Level::Error, kNet, "m", kStamp, true).find("\x1b[31;1mERROR\x1b[0m"),
              std::string::npos);
    EXPECT_NE(format_line(Level::Warn, kNet, "m", kStamp, true).find("\x1b[33mWARN \x1b[0m"),
              std::string::npos);
    EXPECT_NE(format_line(Level::Debug, kNet, "m", kStamp, true).find("\x1b[34mDEBUG\x1b[0m"),
              std::string::npos);
    EXPECT_NE(format_line(Level::Trace, kNet, "m", kStamp, true).find("\x1b[36mTRACE\x1b[0m"),
              std::string::npos);
}

// A packet socket keeps the boundaries of each write(2).
struct PacketPair {
    // The end handed to a logger as a bare descriptor. The pair keeps ownership, so it has to
    // outlive the logger's last write.
    UniqueFd writer;
    UniqueFd reader;

    PacketPair() {
        int fds[2];
        // Non-blocking mode lets recv() fail once the queue is empty, which is how packets() finds
        // its end.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        writer.reset(fds[0]);
        reader.reset(fds[1]);
    }

    // Takes the packets out of the queue, so a second call returns only what was written since the
    // first.
    std::vector<std::string> packets() const {
        std::vector<std::string> out;
        // recv() cuts off what does not fit and the rest of that packet is lost, so a record under
        // test must stay within this size.
        char buf[8192];
        while (true) {
            ssize_t n = ::recv(reader.get(), buf, sizeof buf, 0);
            if (n < 0)
                return out;
            out.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }
};

// Everything after "] " of a plain record.
std::string message_part(const std::string& line) {
    // "[... tolvane_relay] next\n" gives "next\n": the newline stays. A line without the marker
    // comes back whole.
    auto pos = line.find("] ");
    return pos == std::string::npos ? line : line.substr(pos + 2);
}

TEST(Logger, WritesEachRecordInOneWrite) {
    PacketPair pair;
    Logger logger(parse_filter("info"), false, pair.writer.get());
    // The clock may move on to another second during the calls, so the exact stamp is unknown. The
    // loop below tries each second between the two readings.
    const long long before = std::time(nullptr);
    logger.log(Level::Info, kNet, "line one\nline two");
    logger.log(Level::Warn, kMain, "next");
    const long long after = std::time(nullptr);

    auto packets = pair.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(message_part(packets[0]), "line one\n    line two\n");
    // The record carries the wall-clock time of the call.
    bool stamped = false;
    for (long long t = before; t <= after; ++t)
        stamped |= packets[0] == format_line(Level::Info, kNet, "line one\nline two", t, false);
    EXPECT_TRUE(stamped) << packets[0];
    EXPECT_EQ(message_part(packets[1]), "next\n");
}

TEST(Logger, AppliesFilterAndPattern) {
    PacketPair pair;
    // A record has to pass the level and the pattern. "drop net info" fails on the pattern, "keep
    // net debug" and "keep alsa info" on the level, so two of the five remain.
    Logger logger(parse_filter(default_filter() + "/keep"), false, pair.writer.get());
    logger.log(Level::Info, kNet, "keep net info");
    logger.log(Level::Info, kNet, "drop net info");
    logger.log(Level::Debug, kNet, "keep net debug");
    logger.log(Level::Info, kAlsaLayer, "keep alsa info");
    logger.log(Level::Error, kAlsaLayer, "keep alsa error");

    auto packets = pair.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(message_part(packets[0]), "keep net info\n");
    EXPECT_EQ(message_part(packets[1]), "keep alsa error\n");
}

TEST(Logger, ReportsUnparsableDirectivesOnItsDescriptor) {
    PacketPair pair;
    // The warnings are written while the logger is being built, without time stamp or target.
    // a=b=c is quoted whole, whereas x=y fails on its level and only "y" is quoted.
    Logger logger = Logger::from_config("info,a=b=c,x=y", "never", pair.writer.get());
    EXPECT_EQ(pair.packets(),
              (std::vector<std::string>{"warning: invalid logging spec 'a=b=c', ignoring it\n",
                                        "warning: invalid logging spec 'y', ignoring it\n"}));
    EXPECT_EQ(logger.filter().level_for(kNet), Level::Info);
}

TEST(Logger, AbsentFilterShowsErrorsOnly) {
    PacketPair pair;
    Logger logger = Logger::from_config(std::nullopt, std::nullopt, pair.writer.get());
    logger.log(Level::Warn, kMain, "hidden");
    logger.log(Level::Error, kMain, "shown");
    auto packets = pair.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(message_part(packets[0]), "shown\n");
}

// A pseudo-terminal, so that automatic styling can be tested even when the test run itself has no
// terminal. Both ends stay open for the object's lifetime, because a slave whose master is closed
// counts as hung up.
class Terminal {
  public:
    Terminal() {
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        master_.reset(master);
        slave_.reset(slave);
    }
    int fd() const { return slave_.get(); }

  private:
    UniqueFd master_;
    UniqueFd slave_;
};

// Sets TERM for the test's duration.
class TermVar {
  public:
    // Copies the old value before setenv(), since the pointer from getenv() may become invalid
    // once the variable changes.
    explicit TermVar(const char* value) {
        if (const char* old = std::getenv("TERM"))
            old_ = old;
        ::setenv("TERM", value, 1);
    }
    // Puts back the former state, including "not set", so that later tests in this process see the
    // same environment. No other thread may use the environment meanwhile.
    ~TermVar() {
        if (old_)
            ::setenv("TERM", old_->c_str(), 1);
        else
            ::unsetenv("TERM");
    }

  private:
    std::optional<std::string> old_;
};

// Settings with the given style, TERM and NO_COLOR, nothing else set.
Settings style_settings(std::optional<std::string> style, std::optional<std::string> term = "xterm",
                        std::optional<std::string> no_color = std::nullopt) {
    return Settings{.filter = "info", .style = style, .term = term, .no_color = no_color};
}

TEST(Logger, StyleVariableDecidesColour) {
    Terminal tty;
    PacketPair file_like;
    const int file = file_like.writer.get();

    // On auto the descriptor decides: colour on the terminal, none on the socket. A missing or
    // unknown style behaves like auto, while never and always hold against what the descriptor
    // would suggest.
    EXPECT_TRUE(Logger::from_settings(style_settings("auto"), tty.fd()).styled());
    EXPECT_TRUE(Logger::from_settings(style_settings(std::nullopt), tty.fd()).styled());
    EXPECT_TRUE(Logger::from_settings(style_settings("bogus"), tty.fd()).styled());
    EXPECT_FALSE(Logger::from_settings(style_settings("never"), tty.fd()).styled());
    EXPECT_FALSE(Logger::from_settings(style_settings("auto"), file).styled());
    EXPECT_TRUE(Logger::from_settings(style_settings("always"), file).styled());

    // Checks that the bytes written agree with styled(): one escape character is enough to tell
    // the two apart.
    Logger::from_settings(style_settings("always"), file).log(Level::Info, kNet, "m");
    Logger::from_settings(style_settings("never"), file).log(Level::Info, kNet, "m");
    auto packets = file_like.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_NE(packets[0].find('\x1b'), std::string::npos);
    EXPECT_EQ(packets[1].find('\x1b'), std::string::npos);
}

TEST(Logger, DumbTerminalAndNoColorAreUnstyledOnAutoOnly) {
    Terminal tty;
    EXPECT_FALSE(Logger::from_settings(style_settings("auto", "dumb"), tty.fd()).styled());
    EXPECT_TRUE(Logger::from_settings(style_settings("always", "dumb"), tty.fd()).styled());
    // A missing TERM does not count as dumb, so the terminal still gets colour.
    EXPECT_TRUE(Logger::from_settings(style_settings("auto", std::nullopt), tty.fd()).styled());

    // Both "1" and "x" switch colour off: the value is not interpreted as yes or no.
    EXPECT_FALSE(Logger::from_settings(style_settings("auto", "xterm", "1"), tty.fd()).styled());
    EXPECT_FALSE(
        Logger::from_settings(style_settings(std::nullopt, "xterm", "x"), tty.fd()).styled());
    // An empty NO_COLOR does not count.
    EXPECT_TRUE(Logger::from_settings(style_settings("auto", "xterm", ""), tty.fd()).styled());
    // The program's own explicit setting wins over the general preference.
    EXPECT_TRUE(Logger::from_settings(style_settings("always", "xterm", "1"), tty.fd()).styled());
}

// from_config takes TERM from the environment.
TEST(Logger, FromConfigReadsTermFromTheEnvironment) {
    Terminal tty;
    // Must be set before from_config runs, and is restored when the test ends.
    TermVar term("dumb");
    EXPECT_FALSE(Logger::from_config("info", "auto", tty.fd()).styled());
}

TEST(FormatLine, PrioritisedLinesStartWithTheSyslogPriority) {
    struct Case {
        Level level;
        const char* prefix;
    };
    // The digits are syslog severities: 3 error, 4 warning, 6 informational, 7 debug. Syslog has
    // nothing below debug, so Trace shares 7 with Debug.
    for (auto c : {Case{Level::Error, "<3>"}, Case{Level::Warn, "<4>"}, Case{Level::Info, "<6>"},
                   Case{Level::Debug, "<7>"}, Case{Level::Trace, "<7>"}}) {
        const std::string plain = format_line(c.level, kNet, "m", kStamp, false);
        // The last argument adds the prefix and changes nothing behind it.
        EXPECT_EQ(format_line(c.level, kNet, "m", kStamp, false, true), c.prefix + plain);
        EXPECT_EQ(priority_prefix(c.level), c.prefix);
    }
    // The journal files each line on its own: continuations carry it too.
    EXPECT_EQ(format_line(Level::Warn, kMain, "a\nb", kStamp, false, true),
              "<4>[2025-03-01T10:15:42Z WARN  tolvane_relay] a\n<4>    b\n");
    // Before the styled line, escape sequences and all.
    const std::string styled = format_line(Level::Error, kMain, "e", kStamp, true);
    EXPECT_EQ(format_line(Level::Error, kMain, "e", kStamp, true, true), "<3>" + styled);
}

// "DEV:INODE" of the file open on `fd`.
std::string dev_inode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error("fstat failed");
    // systemd describes the journal's stream in this form, both numbers in decimal. Each socket
    // has its own inode, so the two pairs in the next test yield different values.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Logger, JournalStreamMatchingTheDescriptorPrefixesLines) {
    PacketPair journal;
    PacketPair other;
    const std::string id = dev_inode(journal.writer.get());
    EXPECT_TRUE(is_journal_stream(journal.writer.get(), id));
    // Besides plain mismatches these are near misses: a correct value with one character too many
    // at either end, the device alone, and the inode without its device. Only an exact match may
    // switch the prefixes on, or they would end up as stray text in ordinary output.
    const std::vector<std::optional<std::string>> others = {
        std::nullopt,
        "",
        dev_inode(other.writer.get()),
        id + "x",
        "x" + id,
        id.substr(0, id.find(':')),
        ":" + id.substr(id.find(':') + 1),
    };
    for (const auto& value : others)
        EXPECT_FALSE(is_journal_stream(journal.writer.get(), value)) << value.value_or("(unset)");

    // The bad directive is there on purpose: it produces a start-up warning, which makes three
    // packets with the two records.
    Settings settings{.filter = "info,a=b=c", .style = "never", .journal_stream = id};
    Logger logger = Logger::from_settings(settings, journal.writer.get());
    EXPECT_TRUE(logger.prioritised());
    logger.log(Level::Info, kNet, "i");
    logger.log(Level::Error, kNet, "e");
    auto packets = journal.packets();
    ASSERT_EQ(packets.size(), 3u);
    // The start-up warning is a warning to the journal too.
    EXPECT_EQ(packets[0], "<4>warning: invalid logging spec 'a=b=c', ignoring it\n");
    EXPECT_TRUE(packets[1].starts_with("<6>[")) << packets[1];
    EXPECT_TRUE(packets[2].starts_with("<3>[")) << packets[2];

    // The value now names a different socket, as happens when output is redirected away from the
    // journal. It is well-formed but does not fit the descriptor, so the prefixes are left out,
    // for the start-up warning too.
    settings.journal_stream = dev_inode(other.writer.get());
    Logger elsewhere = Logger::from_settings(settings, journal.writer.get());
    EXPECT_FALSE(elsewhere.prioritised());
    elsewhere.log(Level::Info, kNet, "i");
    packets = journal.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], "warning: invalid logging spec 'a=b=c', ignoring it\n");
    EXPECT_TRUE(packets[1].starts_with("[")) << packets[1];
}

// An argument that records being formatted: its formatter increments the int behind the pointer,
// which must outlive the log call.
struct Counted {
    int* formatted;
};

}  // namespace
}  // namespace tolvane::log

// A specialisation of fmt's template cannot be declared inside tolvane::log, so the namespaces are
// closed around it. It has to come before the first call that passes a Counted.
template <>
struct fmt::formatter<tolvane::log::Counted> : fmt::formatter<int> {
    auto format(const tolvane::log::Counted& c, format_context& ctx) const {
        // Adds one and prints the new count as an int. Parsing of the "{}" specification is
        // inherited from the int formatter.
        return fmt::formatter<int>::format(++*c.formatted, ctx);
    }
};

namespace tolvane::log {
namespace {

// The process-wide logger is never initialised in this binary: it shows
// errors only, so its published maximum level is error.
TEST(GlobalLogger, CallAboveMaximumLevelFormatsNothing) {
    int formatted = 0;
    // Stops the test here if a warning could pass, since the count below would then prove nothing.
    ASSERT_FALSE(level_may_pass(Level::Warn));
    warn(kNet, "{}", Counted{&formatted});
    debug(kAlsaLayer, "{}", Counted{&formatted});
    // Zero shows that the arguments were not turned into text at all, which is more than the
    // record being dropped after formatting.
    EXPECT_EQ(formatted, 0);
}

}  // namespace
}  // namespace tolvane::log
