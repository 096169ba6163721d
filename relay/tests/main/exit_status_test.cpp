/*
 * Runs the functions that turn a command's result into an exit status against real pipes, so the
 * tests compare the exact bytes written as well as the status returned. Each test passes a pipe's
 * write end as the output descriptor, then reads the other end back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "core/unique_fd.hpp"
#include "main/exit_status.hpp"

namespace tolvane {
namespace {

struct Capture {
    UniqueFd read_end;
    UniqueFd write_end;

    Capture() {
        int fds[2];
        // Non-blocking because text() reads while write_end is still open: on an empty pipe a
        // blocking read would wait forever, whereas here it fails with EAGAIN.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("pipe failed");
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    // Drains the pipe, so a second call returns only what was written since.
    std::string text() const {
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST(FinishCommand, SuccessPrintsNothingAndExitsZero) {
    Capture err;
    EXPECT_EQ(finish_command(Status{}, err.write_end.get()), 0);
    EXPECT_EQ(err.text(), "");
}

TEST(FinishCommand, ErrorPrintsTheReportAndExitsOne) {
    Capture two;
    // A single cause is printed without a number; two or more are numbered from 0, outermost
    // first.
    Status resolve = fail(Error("invalid port value").context("resolving localhost:99999"));
    EXPECT_EQ(finish_command(resolve, two.write_end.get()), 1);
    EXPECT_EQ(two.text(),
              "Error: resolving localhost:99999\n\nCaused by:\n    invalid port value\n");

    Capture three;
    Status join = fail(
        Error("No such device").context("setting membership").context("joining multicast group"));
    EXPECT_EQ(finish_command(join, three.write_end.get()), 1);
    EXPECT_EQ(three.text(),
              "Error: joining multicast group\n\nCaused by:\n"
              "    0: setting membership\n    1: No such device\n");
}

TEST(FinishCommand, UnwritableStandardErrorKeepsStatusOne) {
    Capture closed;
    // With no reader left, the write fails with EPIPE.
    closed.read_end.reset();
    // Broken-pipe signals are ignored by the process set-up; here too.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(finish_command(fail("lost"), closed.write_end.get()), 1);
    ::signal(SIGPIPE, old);
}

TEST(FinishParse, WritesEachStreamAndReturnsTheStatus) {
    Capture out;
    Capture err;
    EXPECT_EQ(finish_parse(CliExit{2, "o", "e"}, out.write_end.get(), err.write_end.get()), 2);
    EXPECT_EQ(out.text(), "o");
    EXPECT_EQ(err.text(), "e");
}

}  // namespace
}  // namespace tolvane
