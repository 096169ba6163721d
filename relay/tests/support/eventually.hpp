#pragma once

#include <chrono>
#include <thread>

#include "core/clock.hpp"

namespace tolvane::testing {

// Polls `done` every `poll` until it holds; false once `timeout` has passed.
// Allocates nothing, so it may run where allocations are being counted.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(2),
                std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(poll);
    }
    return done();
}

}  // namespace tolvane::testing
