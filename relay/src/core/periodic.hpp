#pragma once

#include <chrono>

#include "core/clock.hpp"
#include "core/event_fd.hpp"
#include "core/wait.hpp"

namespace tolvane {

// Calls `tick` every `period` until `stop` is raised: the first time at once
// when `at_once`, else one period in. Ticks keep to the grid start + k·period,
// so a slow tick does not push the later ones back; grid points already past
// are skipped.
template <class Tick>
void run_every(const StopSignal& stop, Clock::duration period, bool at_once, Tick&& tick) {
    auto next = Clock::now();
    if (!at_once)
        next += period;
    while (true) {
        const auto woke = wait_readable(-1, stop, next);
        if (!woke || *woke == Wake::Stop)
            return;
        tick();
        const auto now = Clock::now();
        do
            next += period;
        while (next <= now);
    }
}

}  // namespace tolvane
