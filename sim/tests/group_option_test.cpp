#include "sim/group_option.hpp"

#include <gtest/gtest.h>

namespace tolvane::sim {
namespace {

TEST(GroupOption, HalvesReplaceTheirPartOfTheGroup) {
    struct Case {
        const char* group;
        std::optional<std::string> addr;
        std::optional<std::uint16_t> port;
        const char* expected;
    };
    const Case cases[] = {
        {"239.0.0.1:5006", std::nullopt, std::nullopt, "239.0.0.1:5006"},
        {"239.1.2.3:7000", std::nullopt, std::nullopt, "239.1.2.3:7000"},
        {"239.0.0.1:5006", "239.9.9.9", std::nullopt, "239.9.9.9:5006"},
        {"239.0.0.1:5006", std::nullopt, 6000, "239.0.0.1:6000"},
        {"239.0.0.1:5006", "239.9.9.9", 6000, "239.9.9.9:6000"},
        // No port in the text: the address half is all of it, the port empty,
        // and the address parser refuses the result later.
        {"239.0.0.1", std::nullopt, 6000, "239.0.0.1:6000"},
        {"239.0.0.1", "239.2.2.2", std::nullopt, "239.2.2.2:"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(group_endpoint(c.group, c.addr, c.port), c.expected) << c.group;
}

}  // namespace
}  // namespace tolvane::sim
