#include "net/sequence_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane::net {
namespace {

TEST(SequenceWindow, AcceptsNewerAndFarBackwardJumpsOnly) {
    struct Step {
        std::uint32_t seq;
        bool accepted;
    };
    const std::vector<std::vector<Step>> runs = {
        {{7, true}, {5, false}, {7, false}, {8, true}},
        {{4000000, true}, {10, true}, {11, true}},
        {{4294967295u, true}, {0, true}},
        {{1500000, true}, {600000, false}, {500000, true}},
        {{3000000000u, true}},
        {{0, true}, {0, false}},
        {{1000000, true}, {0, true}},  // exactly the restart distance
        {{1000000, true}, {1, false}},
    };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        SequenceWindow w;
        for (auto [seq, accepted] : runs[r]) {
            EXPECT_EQ(w.accepts(seq), accepted) << "run " << r << " seq " << seq;
            if (w.accepts(seq))
                w.record(seq);
        }
    }
}

}  // namespace
}  // namespace tolvane::net
