#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::testing {

// A test that runs both ways of playing: a queue of a fixed length (the
// default), and --adaptive, which holds the latency at its target.
class BothPlayModes : public ::testing::TestWithParam<bool> {
  protected:
    bool adaptive() const { return GetParam(); }

    std::vector<std::string> with_mode(std::vector<std::string> args) const {
        if (adaptive())
            args.push_back("--adaptive");
        return args;
    }
};

inline std::string play_mode_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Adaptive" : "Default";
}

}  // namespace tolvane::testing
