/*
 * Starts the built relay binary as a child process and checks what a shell would see: the exit
 * status and which of the two output streams carries the text. Most tests go through the Process
 * helper, which captures both streams. Those that need a broken pipe or closed standard
 * descriptors use run_raw, which forks by hand so that the descriptors can be altered between fork
 * and exec.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using testing::Process;
using testing::relay_binary;

struct Expect {
    std::vector<std::string> args;
    int status;
    bool to_stdout;  // else standard error
};

class CliRun : public ::testing::TestWithParam<Expect> {};

TEST_P(CliRun, StatusAndStream) {
    const Expect& e = GetParam();
    Process p = Process::run(relay_binary(), e.args, {}, std::chrono::seconds(10));
    // Fatal, so that a wrong status is reported with the error text and the stream checks below do
    // not add noise.
    ASSERT_EQ(p.status(), e.status) << p.err();
    if (e.to_stdout) {
        EXPECT_FALSE(p.out().empty());
        EXPECT_EQ(p.err(), "");
    } else {
        EXPECT_EQ(p.out(), "");
        EXPECT_FALSE(p.err().empty());
    }
    // The call without arguments is left out: it also ends with 2, but prints the plain help
    // instead of an error line.
    if (e.status == 2 && !e.args.empty()) {
        EXPECT_TRUE(p.err().starts_with("error: ")) << p.err();
        EXPECT_NE(p.err().find("\nUsage: tolvane-relay"), std::string::npos) << p.err();
        EXPECT_NE(p.err().find("--help"), std::string::npos) << p.err();
    }
}

// The numeric rows sit just outside their ranges: 4294967296 is one more than 32 bits hold, 65536
// one more than a 16-bit port. The bytes ff fe can never occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliRun,
    ::testing::Values(
        Expect{{}, 2, false}, Expect{{"-h"}, 0, true}, Expect{{"--help"}, 0, true},
        Expect{{"connect", "-h"}, 0, true}, Expect{{"connect-multicast", "--help"}, 0, true},
        Expect{{"list-devices", "-h"}, 0, true}, Expect{{"help"}, 0, true},
        Expect{{"help", "connect"}, 0, true}, Expect{{"-V"}, 0, true}, Expect{{"play"}, 2, false},
        Expect{{"connect", "--bogus"}, 2, false}, Expect{{"connect", "--server"}, 2, false},
        Expect{{"connect", "--buffer-ms", "-1"}, 2, false},
        Expect{{"connect", "--buffer-ms", "4294967296"}, 2, false},
        Expect{{"connect", "--buffer-ms", "1.5"}, 2, false},
        Expect{{"connect-multicast", "--group-port", "65536"}, 2, false},
        Expect{{"connect", "-v", "-v"}, 2, false},
        Expect{{"connect", "--verbose", "--verbose"}, 2, false},
        Expect{{"--verbose", "connect"}, 2, false}, Expect{{"connect", "--version"}, 2, false},
        Expect{{"connect", "--name", "\xff\xfe"}, 2, false}, Expect{{"help", "play"}, 2, false}));

TEST(CliE2e, VersionLineIsExact) {
    Process p = Process::run(relay_binary(), {"--version"});
    EXPECT_EQ(p.status(), 0);
    EXPECT_EQ(p.out(), "tolvane-relay 0.1.0\n");
    EXPECT_EQ(p.err(), "");
}

TEST(CliE2e, NoArgumentsPrintsTopLevelHelpToStandardError) {
    Process bare = Process::run(relay_binary(), {});
    // The two runs must give the same text; only the stream and the status differ.
    Process help = Process::run(relay_binary(), {"--help"});
    EXPECT_EQ(bare.status(), 2);
    EXPECT_EQ(bare.err(), help.out());
    EXPECT_NE(help.out().find("Usage: tolvane-relay <COMMAND>"), std::string::npos);
}

TEST(CliE2e, HelpShowsDefaults) {
    Process connect = Process::run(relay_binary(), {"help", "connect"});
    EXPECT_NE(connect.out().find("[default: localhost:5005]"), std::string::npos);
    EXPECT_NE(connect.out().find("[default: 10]"), std::string::npos);
    Process multicast = Process::run(relay_binary(), {"connect-multicast", "--help"});
    for (auto d :
         {"[default: localhost:19997]", "[default: 239.0.0.1]", "[default: 5006]", "[default: 10]"})
        EXPECT_NE(multicast.out().find(d), std::string::npos) << d;
}

TEST(CliE2e, UsageNamesTheInvokedFile) {
    testing::TempDir dir;
    // The usage line takes the name the program was started by, not the target of the link, while
    // the version line keeps its fixed name.
    auto link = dir.file("studio-relay");
    std::filesystem::create_symlink(relay_binary(), link);
    Process p = Process::run(link.string(), {"connect", "--bogus"});
    EXPECT_EQ(p.status(), 2);
    EXPECT_NE(p.err().find("Usage: studio-relay connect [OPTIONS]"), std::string::npos) << p.err();
    Process v = Process::run(link.string(), {"-V"});
    EXPECT_EQ(v.out(), "tolvane-relay 0.1.0\n");
}

// Runs the binary with `args` after `prepare` has set up the child's
// descriptors; returns the exit status (128 + signal when killed).
template <class Prepare>
int run_raw(const std::vector<std::string>& args, Prepare prepare) {
    // The argument array is built before the fork, which leaves the child with only signal and
    // descriptor setup before exec.
    std::vector<std::string> argv_s{relay_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const auto argv = tolvane::testing::exec_array(argv_s);
    pid_t pid = ::fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec; start from the default.
        ::signal(SIGPIPE, SIG_DFL);
        // Runs in the child alone, so the descriptors of the test process stay as they are. If
        // exec fails, the child ends with 127.
        prepare();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Polls up to 1000 times with 10 ms between tries, about 10 s in all, so a hanging child
    // cannot hang the test run.
    for (int i = 0; i < 1000; ++i) {
        int st = 0;
        // A child killed by SIGPIPE, signal 13 on Linux, is reported as 128 + 13 = 141.
        if (::waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Reached only after the time is up; no exit status can be -1, so it matches no expected
    // value.
    return -1;
}

TEST(CliE2e, HelpIntoAClosedPipeDoesNotKillTheProcess) {
    int fds[2];
    // Both ends close on exec, but the copy that dup2 puts on descriptor 1 does not inherit that
    // flag. The relay therefore starts with a standard output whose reading end is gone, and a
    // write to it raises SIGPIPE or fails with EPIPE.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    int status = run_raw({"--help"}, [&] {
        ::dup2(fds[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
    });
    ::close(fds[1]);
    EXPECT_EQ(status, 0);
}

TEST(CliE2e, RunsWithStandardDescriptorsClosed) {
    // With 0, 1 and 2 closed there is no stream left to inspect, so the exit status is the whole
    // result.
    EXPECT_EQ(run_raw({"--version"},
                      [] {
                          ::close(0);
                          ::close(1);
                          ::close(2);
                      }),
              0);
    // The usage error cannot be printed here, yet its status must still be 2.
    EXPECT_EQ(run_raw({"connect", "--bogus"}, [] { ::close(2); }), 2);
}

}  // namespace
}  // namespace tolvane
