/*
 * Pins the text that Error produces and what its chain keeps. Each context() call puts a new outer
 * message in front, so the message given first ends up last. report() turns the chain into an
 * indented block, while joined() puts it on one line with ": " between the messages.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tolvane {
namespace {

TEST(ErrorReport, SingleMessage) {
    EXPECT_EQ(Error("the device vanished").report(), "Error: the device vanished\n");
}

TEST(ErrorReport, OneCauseIsIndented) {
    Error e = Error("Name or service not known").context("resolving nowhere.invalid:5005");
    EXPECT_EQ(e.report(),
              "Error: resolving nowhere.invalid:5005\n"
              "\n"
              "Caused by:\n"
              "    Name or service not known\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
    Error e =
        Error("Invalid argument").context("setting membership").context("joining multicast group");
    EXPECT_EQ(e.report(),
              "Error: joining multicast group\n"
              "\n"
              "Caused by:\n"
              "    0: setting membership\n"
              "    1: Invalid argument\n");

    // The loop wraps c11 in c10 down to c0, so c0 becomes the headline and the causes c1 to c11
    // are numbered 0 to 10.
    Error deep("c11");
    for (int i = 10; i >= 0; --i)
        deep = std::move(deep).context(fmt::format("c{}", i));
    const std::string report = deep.report();
    // Numbers are right-aligned: 9 has four spaces before it and 10 has three, so the texts start
    // in the same column.
    EXPECT_NE(report.find("\n    9: c10\n   10: c11\n"), std::string::npos) << report;
}

TEST(ErrorReport, MultiLineCausesContinueUnderTheirText) {
    Error single = Error("line one\nline two").context("outer");
    EXPECT_EQ(single.report(),
              "Error: outer\n\nCaused by:\n"
              "    line one\n"
              "    line two\n");

    Error numbered = Error("inner").context("middle a\nmiddle b").context("outer");
    EXPECT_EQ(numbered.report(),
              "Error: outer\n\nCaused by:\n"
              "    0: middle a\n"
              "       middle b\n"
              "    1: inner\n");
}

TEST(Error, JoinedAndContextKeepTheChainAndCode) {
    Error base = Error::from_errno(EPIPE);
    EXPECT_EQ(base.code(), EPIPE);
    // base is still needed below, so context() must leave it unchanged: its chain stays one
    // message long.
    Error outer = base.context("sending REGISTER");
    EXPECT_EQ(outer.joined(), "sending REGISTER: Broken pipe");
    EXPECT_EQ(outer.code(), EPIPE);
    EXPECT_EQ(base.chain().size(), 1u);
    EXPECT_EQ(outer.message(), "sending REGISTER");
}

TEST(Error, FailErrnoWrapsTheCurrentErrno) {
    errno = ECONNREFUSED;
    Status s = fail_errno("connecting UDP socket");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().joined(), "connecting UDP socket: Connection refused");
    EXPECT_EQ(s.error().code(), ECONNREFUSED);
}

}  // namespace
}  // namespace tolvane
