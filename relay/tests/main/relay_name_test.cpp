/*
 * Checks the order in which a relay name is chosen: a given name, HOSTNAME, COMPUTERNAME, the
 * hostname file, then a fixed fallback. Fake sources stand in for the environment and the file, so
 * results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "main/relay_name.hpp"

namespace tolvane {
namespace {

struct Sources {
    std::map<std::string, std::string> env;
    std::optional<std::string> hostname_file;
    int file_reads = 0;

    std::string name() {
        return default_relay_name(
            [this](const char* var) -> std::optional<std::string> {
                // An absent variable gives nullopt and an empty one an empty string, so both cases
                // can be tested.
                auto it = env.find(var);
                if (it == env.end())
                    return std::nullopt;
                return it->second;
            },
            [this] {
                // Counting reads lets a test prove that the file is left alone when a variable
                // suffices.
                ++file_reads;
                return hostname_file;
            });
    }
};

TEST(DefaultRelayName, HostnameVariableIsUsedUnchanged) {
    Sources s{{{"HOSTNAME", " box "}, {"COMPUTERNAME", "other"}}, "file-name\n"};
    EXPECT_EQ(s.name(), " box ");
    EXPECT_EQ(s.file_reads, 0);
}

TEST(DefaultRelayName, ComputernameWhenHostnameIsUnusable) {
    EXPECT_EQ((Sources{{{"COMPUTERNAME", "win-box"}}, "file"}.name()), "win-box");
    EXPECT_EQ((Sources{{{"HOSTNAME", ""}, {"COMPUTERNAME", "win-box"}}, "file"}.name()), "win-box");
    // The byte 0xFF never occurs in UTF-8.
    EXPECT_EQ((Sources{{{"HOSTNAME", "bad\xff"}, {"COMPUTERNAME", "win-box"}}, "file"}.name()),
              "win-box");
}

TEST(DefaultRelayName, HostnameFileIsTrimmedOfUnicodeWhiteSpace) {
    EXPECT_EQ((Sources{{{"HOSTNAME", ""}}, "studio\n"}.name()), "studio");
    // U+3000, U+00A0 and U+2028 are trimmed, the inner space stays. The literal is split because
    // \xBC would absorb the hex digit d.
    EXPECT_EQ((Sources{{},
                       "\t\xE3\x80\x80"
                       "st\xC3\xBC"
                       "dio one\xC2\xA0\xE2\x80\xA8\r\n"}
                   .name()),
              "st\xC3\xBC"
              "dio one");
    // An overlong encoding, hence invalid UTF-8.
    EXPECT_EQ((Sources{{{"COMPUTERNAME", "\xC0\xAF"}}, "x"}.name()), "x");
}

TEST(DefaultRelayName, FallsBackToTheProgramName) {
    EXPECT_EQ((Sources{{}, " \n\t\xE2\x80\x83\n"}.name()), "tolvane-relay");
    EXPECT_EQ((Sources{{}, ""}.name()), "tolvane-relay");
    EXPECT_EQ((Sources{{}, std::nullopt}.name()), "tolvane-relay");
    EXPECT_EQ((Sources{{}, "host\xff\n"}.name()), "tolvane-relay");
}

TEST(RelayNameOrDefault, GivenNameWinsEvenWhenEmpty) {
    // No fallback applies to an explicit name.
    EXPECT_EQ(relay_name_or_default(std::string("")), "");
    EXPECT_EQ(relay_name_or_default(std::string(" named ")), " named ");
}

}  // namespace
}  // namespace tolvane
